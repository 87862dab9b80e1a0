// cpp-httplib's server with its connections kept within bounds, as a
// service left running all day beside a hostile local account needs.
// Between requests a connection holds no thread: it waits in one epoll set
// until a whole request head has come (at most Limits::head bytes, within
// Limits::head_time of its first byte, else it is closed) and only then
// goes to a worker. Connections left open, or fed a byte at a time, cost a
// descriptor each and never a worker, so the owner's requests are answered
// whatever they do. Workers start as requests need them, up to
// Limits::workers. A body over Limits::body is refused with 413 (411
// without a length) and never read; reads of a body and writes of an
// answer that stall for Limits::io end the connection.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace vboard {

struct ConnectionLimits {
  size_t workers = 64;
  // Connections waiting between requests; past this many, the one idle
  // longest is closed.
  size_t idle = 512;
  size_t head = 16 * 1024;
  size_t body = 4 * 1024;
  std::chrono::milliseconds head_time{5000};
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds io{5000};
  size_t requests_per_connection = 100;
};

class BoundedServer : public httplib::Server {
 public:
  using Limits = ConnectionLimits;

  explicit BoundedServer(const Limits& limits = Limits{});

  // bind_to_any_port with room in the kernel's queue for a burst of
  // connections: cpp-httplib's listen queue of 5 drops the rest, and each
  // dropped one waits a second or more before its next try.
  int bind_any_port(const std::string& host);

  // Runs first for every request, before its body is read. Handled
  // answers as res says and closes the connection after, its body unread;
  // Unhandled goes on to the body's limits, then to the routes.
  void set_guard(HandlerWithResponse guard);

 private:
  class Connections;
  bool process_and_close_socket(socket_t sock) override;

  const Limits limits_;
  // The set httplib's listen loop made (as its task queue), while it runs.
  Connections* connections_ = nullptr;
};

}  // namespace vboard
