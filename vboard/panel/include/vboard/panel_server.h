// The machine's front panel in a browser: the LCD as it changes, the keys,
// the pen on the LCD, the outputs and every model's state, and the machine's
// record of events, served over HTTP on the loopback address only. Every
// touch of the machine happens under the lock its host gives, the same lock
// the host's own users of the machine take.
//
// Requests whose Host (or Origin, when sent) is not exactly the address and
// port served are refused with 403, so no other site, and no name rebound to
// 127.0.0.1, can drive the device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vboard {

class Machine;

class PanelServer {
 public:
  // Extra POST actions of the host (POST /api/host/NAME): each gets the
  // request body and answers a JSON text. They run with the machine lock
  // held. For test hosts and demos; the panel itself needs none.
  using Action = std::function<std::string(const std::string& body)>;
  using Actions = std::map<std::string, Action>;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  // Throws std::runtime_error when it cannot bind.
  PanelServer(Machine& m, std::mutex& machine_lock, Actions actions = {});
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT/"
  // Ends open long polls and stops serving; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
