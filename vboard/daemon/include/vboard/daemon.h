// One machine that stays on, shared by every process that runs on it. The
// daemon builds the machine in real time (panelio and orvokbd loaded),
// listens on a Unix socket in a private directory (mode 0700) and serves
// each connected process on a thread of its own; every touch of the machine
// is under one lock. The machine's real-time loop runs the kernel's timers
// and the power microcontroller's line at their deadlines, so both run
// while no process calls, and sleeps while nothing is due. A process that goes away has its open files
// released as its exit would; the child of a fork gets a connection of its
// own that shares the files it inherited.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vboard/machine.h"
#include "vboard/protocol.h"
#include "vboard/real_time_loop.h"

namespace vboard {

// What the acceptor does when accept4 fails with err: kRetry at once (the
// connection went away, a signal came), kShed the connection with the
// descriptor it holds in reserve (out of descriptors: the program is told
// at once instead of waiting), or kWait a moment before the next try (out
// of descriptors with none in reserve, out of memory). Never at once again
// on a queue it cannot take: that only spins.
enum class AcceptFailure { kRetry, kShed, kWait };
AcceptFailure on_accept_failure(int err, bool reserve_held);

class Daemon {
 public:
  // The most files one connection may hold open. Past it an open fails with
  // EMFILE, as a process's own descriptor limit would answer, so that no
  // one program uses up the descriptors the daemon serves everyone with.
  static constexpr size_t kMaxOpenFiles = 256;

  // o.clock is ignored: the machine runs in real time, or, with time
  // kVirtual, in virtual time shared by every process on it, which only a
  // conductor moves (below). Throws std::runtime_error when the socket
  // cannot be made.
  explicit Daemon(const Options& o = Options{}, Clock::Mode time = Clock::Mode::kRealTime);
  // Stops serving, releases every client's files, removes the socket and
  // its directory.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Where processes connect: VBOARD_SOCKET.
  const std::string& socket_path() const { return socket_path_; }

  // Runs f(machine) under the machine's lock: how tests, and a panel, look
  // at the board and act on it while processes run. Whatever f changed is
  // published on the machine's change counter.
  template <typename F>
  auto with_machine(F f) {
    struct Publish {
      Changes& c;
      ~Publish() { c.bump(); }
    } publish{machine_->changes};
    std::lock_guard<std::mutex> hold(lock_);
    return f(*machine_);
  }

  // The machine and the lock every touch of it takes: for a panel hosted
  // beside the daemon. The daemon's loop already keeps the machine's time,
  // so whoever shows the machine must not run another.
  Machine& machine() { return *machine_; }
  std::mutex& machine_lock() { return lock_; }

  // --- Shared virtual time (a Daemon built with Clock::Mode::kVirtual).
  // A process's clock calls read the machine's clock and its sleeps wait,
  // in the daemon, until the clock has passed their end. The clock stands
  // still while any connection is awake; its conductor (a scenario's
  // runner) waits for the board to be quiet, looks at it, and moves the
  // clock on, to the earliest end of a sleep at the latest. So nothing
  // that happens depends on how fast the host is.
  //
  // Waits, without the machine's lock, until every connection sleeps and
  // ready() (the conductor's own condition: every program it started has
  // connected or has been reaped) holds: true; false when `stall` of host
  // time passes first (a program busy, or blocked somewhere off the board).
  // Meanwhile `busy`, when given, runs every few milliseconds (the
  // conductor reads its programs' output, which they may be waiting to
  // write).
  bool wait_quiet(std::chrono::milliseconds stall, const std::function<bool()>& ready,
                  const std::function<void()>& busy = nullptr);
  // The earliest end of a sleep on the board; Clock::kNever for none.
  int64_t next_wake() const;
  // Moves the clock to `until` (never back), running what falls due on the
  // way, and wakes the first sleeper whose end it has reached: the earliest
  // end, then the oldest connection. One process runs at a time, as on the
  // device's one processor, so the record's order never depends on the
  // host; a conductor wakes the next at the same instant once all are quiet.
  void advance_to(int64_t until);
  // Whether a connection of the process pid sleeps (its peer credentials
  // when it connected: the child of a fork counts with its parent). On a
  // quiet board a process that is alive but has none is starting or ending.
  bool asleep(pid_t pid) const;

  // The process pid has ended (its conductor reaped it): a connection of it
  // asleep in a sleep wakes now, finds its process gone and lets go of its
  // files, instead of at its sleep's end.
  void gone(pid_t pid);

  // The programs on the board: each process connected, oldest first, with
  // its command line as the host shows it (argv[0] made absolute when it
  // was relative), for whoever records what runs on the board.
  struct ProgramSeen {
    pid_t pid;
    std::vector<std::string> argv;
  };
  std::vector<ProgramSeen> programs() const;

  // Connections being served.
  size_t clients() const;
  // Connections closed unserved, for want of a descriptor or a thread.
  size_t shed() const { return shed_; }

 private:
  struct Client {
    int sock = -1;  // -1 once closed, under clients_lock_
    std::set<int> handles;  // the node table's descriptors this client holds
    std::thread thread;
    std::atomic<bool> done{false};
    pid_t pid = 0;  // the peer's, when it connected
    uint64_t order = 0;  // of connections made: who wakes first at one instant
    // Under lock_: kAwake, or the instant its sleep ends.
    int64_t asleep_until = kAwake;
  };
  static constexpr int64_t kAwake = -1;

  void accept_loop();
  // Serves a connection holding these files (already counted in holders_);
  // false, with the connection closed and the files let go, when it cannot.
  bool admit(int sock, const std::set<int>& handles, pid_t pid);
  // Joins the threads of connections that have ended. Under clients_lock_.
  void reap();
  void serve(Client& c);
  // What an answer takes along: its data (room, kept between answers so
  // that it is sized once) and a descriptor to pass, the machine's own or,
  // when pass_owned, one made for the answer that is closed once sent.
  struct Reply {
    std::vector<uint8_t> room;
    int pass = -1;
    bool pass_owned = false;
  };
  // The answer to one ask, by the handler of its call.
  wire::View answer(Client& c, const wire::View& ask, Reply& r);
  // The handlers of protocol.h's table: one for every node call, the
  // machine's table method by its descriptor (vboard/calls.h), and one of
  // its own for each other call. All but on_Fork run under lock_, with a
  // file the ask names already checked to be the client's.
  template <wire::Kind K>
  wire::View on_node(Client& c, const wire::View& ask, Reply& r);
#define VBOARD_WIRE_HANDLER_node(name)
#define VBOARD_WIRE_HANDLER_own(name) wire::View on_##name(Client& c, const wire::View& ask, Reply& r);
#define VBOARD_WIRE_HANDLER(name, file, a, b, c, data, how, method) VBOARD_WIRE_HANDLER_##how(name)
  VBOARD_WIRE_CALLS(VBOARD_WIRE_HANDLER)
#undef VBOARD_WIRE_HANDLER
#undef VBOARD_WIRE_HANDLER_own
#undef VBOARD_WIRE_HANDLER_node
  // A new connection holding c's files, for the child of a fork: the end to
  // hand over (the caller closes it once sent), or -errno.
  int connect_child(Client& c);
  // Lets go of one client's hold on a file: the last one closes it. Under lock_.
  long let_go(int handle);
  void release(Client& c);
  // Counts a connection awake (+1) or no longer (-1), under lock_.
  void awake(int by);
  // A sleeper goes on: awake again, counted. Under lock_.
  void wake(Client& c);

  std::unique_ptr<Machine> machine_;
  // The one machine of this process: the kernel's entry points, called
  // from any client's thread or the real-time loop, find its kernel.
  Installed<Machine> installed_;
  Installed<vkernel::Kernel> kernel_installed_;
  mutable std::mutex lock_;  // the machine's
  // How many clients hold each open file: a forked process shares its
  // parent's. Under lock_.
  std::map<int, int> holders_;

  std::string dir_, socket_path_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};  // ends the acceptor's wait
  // The acceptor's place in the descriptor table (a duplicate of wake_[0]),
  // given up to take a connection it has no other place for and shed it.
  int reserve_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> shed_{0};
  mutable std::mutex clients_lock_;
  std::list<Client> clients_;
  std::thread acceptor_;
  std::unique_ptr<RealTimeLoop> loop_;  // real time only
  // Shared virtual time, under lock_: connections awake, those asleep, and
  // the conditions the sleepers and the conductor wait on.
  const bool virtual_;
  size_t awake_ = 0;
  uint64_t connections_made_ = 0;
  std::set<Client*> asleep_;
  std::condition_variable moved_, quiet_;
};

}  // namespace vboard
