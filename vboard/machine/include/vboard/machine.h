// The device as a whole, as one machine: its clock and record of events,
// the SoC, the kernel with panelio loaded, every driver model behind its
// node, one panel and one pen, configured from options a test or the runner
// gives. Installing it is what puts it in front of the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vboard/board.h"
#include "vboard/changes.h"
#include "vboard/clock.h"
#include "vboard/event.h"
#include "vboard/fb.h"
#include "vboard/hands.h"
#include "vboard/installed.h"
#include "vboard/jack.h"
#include "vboard/mixer.h"
#include "vboard/nodes.h"
#include "vboard/options.h"
#include "vboard/soc.h"
#include "vboard/touch_panel.h"
#include "vboard/pen.h"
#include "vboard/ts.h"
#include "vboard/power_mcu.h"
#include "vboard/video.h"
#include "vkernel/kernel.h"

namespace vboard {

// The levels of the board's outputs, as report() leaves them in outputs.txt.
struct Outputs {
  bool led[3];
  bool host_power;
};
std::string format(const Outputs& o);
bool parse(const std::string& line, Outputs* o);

class Machine {
 public:
  // Throws std::invalid_argument on options that make no machine.
  explicit Machine(const Options& o = Options{});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Leaves events.jsonl (one event a line, see to_json), events.txt (the
  // same through the printer), outputs.txt, kernel.log and screen.png in
  // o.out (when set).
  void report() const;
  Outputs outputs() const;

  Options options;
  // What the board shows may have changed: every event recorded moves it
  // on, and so must whoever acts on the machine in another way (a panel
  // pressing a key, a host drawing on the screen) once done.
  Changes changes;
  // First, so that everything that logs or listens outlives nothing it uses.
  EventLog log;
  Clock clock;
  // Hardware, kernel and models before the nodes: open files reach the
  // kernel when they are closed, and the models use the touch panel and the
  // clock, so all of it must outlive the node table.
  Soc soc;
  vkernel::Kernel kernel;
  TouchPanel touch_panel;
  // The models' backends; the node table holds their node faces.
  std::shared_ptr<Framebuffer> fb;
  std::shared_ptr<TouchDriver> ts;
  std::shared_ptr<JackDetector> jack;
  std::shared_ptr<VideoDriver> video;
  std::shared_ptr<Mixer> mixer;
  std::shared_ptr<PowerMcu> mcu;  // behind /dev/ttyS1
  Nodes nodes;
  Pen pen;
  // A person's hands on it (the panel's, a scenario's): last, since they
  // reach every model and keep a deadline on the clock.
  Hands hands;

 private:
  void apply_panelio_init(const std::string& bytes);
  // The node face of the model behind a node of the board description.
  std::shared_ptr<Device> model_node(board::Model model) const;
};

// Puts a machine in front of the code under test for a scope: the
// interposer routes its C library calls there and the kernel's entry points
// reach its kernel. The previous machine comes back at the end. Time calls
// reach the machine's clock only from the thread that installed it, the one
// the code under test runs on: other threads (the test framework's, a
// sanitizer's) keep the host's time.
class Install {
 public:
  explicit Install(Machine& m) : slot_(m), kernel_slot_(m.kernel), front_(m.nodes, m.clock) {}
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

 private:
  Installed<Machine> slot_;
  Installed<vkernel::Kernel> kernel_slot_;
  InstallFront front_;
};

// The installed machine, or nullptr.
Machine* installed();

}  // namespace vboard
