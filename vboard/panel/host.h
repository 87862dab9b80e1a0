// What the demo and the browser tests' host put around a machine in real
// time (beside the machine's RealTimeLoop): something to draw on the
// screen, and one thread standing for a program on the device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vboard/panel_server.h"

namespace vboard {

class Machine;

// Fills a rectangle of the screen with an RGB888 colour, at the depth the
// screen has. Clipped to the screen.
void fill(Machine& m, int x, int y, int w, int h, uint32_t rgb);

// A program on the device: the thread that installed the machine runs the
// jobs handed to it, one at a time, while the caller that hands one over
// holds the machine lock for it. Code under test (libperiph, plain reads
// of the nodes) runs there, through the interposer, as in a process.
class Program {
 public:
  // Called on the thread that constructed m's Install.
  void serve();  // returns once quit() is called
  void quit();
  // Runs job on the serving thread and returns its result.
  std::string run(const std::function<std::string()>& job);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<std::string()>* job_ = nullptr;
  std::string result_;
  bool done_ = false;
  bool quit_ = false;
};

// The browser tests' actions on the host (see tests/browser/): drawing, and
// the program's own calls (libperiph, reads of /dev/panelio and /dev/ts).
PanelServer::Actions test_actions(Machine& m, Program& program);

}  // namespace vboard
