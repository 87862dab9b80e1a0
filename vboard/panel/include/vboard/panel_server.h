// The machine's front panel in a browser: the LCD as it changes, the keys,
// the pen on the LCD, the outputs and every model's state, and the machine's
// record of events, served over HTTP on the loopback address only. Every
// touch of the machine happens under the lock its host gives, the same lock
// the host's own users of the machine take.
//
// Only the owner drives it: a request must carry the token of url(), in
// the query or in the cookie the first load of the page trades it for, and
// name exactly the address and port served as its Host (and Origin, when
// sent). Anything else is refused with 403, so no other local account, no
// other site and no name rebound to 127.0.0.1 can drive the device. Every
// answer forbids framing the page. Bodies, idle connections and long polls
// are bounded (see bounded_server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vboard {

class Machine;

struct PanelLimits {
  // Long polls (state, frames) waiting at once; one more answers the one
  // that has waited longest. Each open page holds two: room for 16 pages,
  // well within the server's workers.
  size_t long_polls = 32;
  // How long a long poll waits for a change before it answers anyway.
  std::chrono::milliseconds long_poll{10000};
};

// Where the record button saves: each recording is a new folder
// recording-N/ in dir, with recording.scenario and the screenshots taken
// while it ran beside it.
struct PanelRecording {
  // Empty: the panel offers no recording.
  std::string dir;
  // The command lines of the programs on the board when a recording starts
  // (its start lines); called without the machine lock. None when unset.
  std::function<std::vector<std::vector<std::string>>()> programs;
};

class PanelServer {
 public:
  // Extra POST actions of the host (POST /api/host/NAME): each gets the
  // request body and answers a JSON text. They run with the machine lock
  // held. For test hosts and demos; the panel itself needs none.
  using Action = std::function<std::string(const std::string& body)>;
  using Actions = std::map<std::string, Action>;

  using Limits = PanelLimits;
  using Recording = PanelRecording;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  // Throws std::runtime_error when it cannot bind.
  PanelServer(Machine& m, std::mutex& machine_lock, Actions actions = {}, const Limits& limits = Limits{},
              Recording recording = Recording{});
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/?token=TOKEN": what the owner opens.
  std::string url() const;
  const std::string& token() const;
  // Long polls waiting now.
  size_t long_polls() const;
  // Ends open long polls and stops serving, and saves a recording going
  // on; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
