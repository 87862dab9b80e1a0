#include "vboard/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "vboard/calls.h"
#include "vboard/evdev.h"

VK_DECLARE_MODULE(orvokbd)

namespace vboard {

namespace {

constexpr size_t kKeptEvents = 100000;
// How long the acceptor waits before trying a queue again when it has no
// descriptor to take a connection with, nor one in reserve to shed it.
constexpr int kAcceptBackOffMs = 100;

using wire::Kind;


Options with_clock(Options o, Clock::Mode mode) {
  o.clock = mode;
  return o;
}

wire::View error(int err) {
  wire::View m;
  m.kind = Kind::kError;
  m.a = err;
  return m;
}

std::string text(const wire::View& m) { return std::string(reinterpret_cast<const char*>(m.data), m.size); }

// A terminal's own open of its line for the process, apart from the
// daemon's: the line's settings are one for both, but the process can
// never make the daemon's reads wait (its file stays non-blocking). -1
// when the line has no name to open it by.
int own_open_of_terminal(int fd) {
  char name[128];
  if (::ttyname_r(fd, name, sizeof name) != 0) return -1;
  return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

AcceptFailure on_accept_failure(int err, bool reserve_held) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
      return reserve_held ? AcceptFailure::kShed : AcceptFailure::kWait;
    default:
      return AcceptFailure::kWait;
  }
}

Daemon::Daemon(const Options& o, Clock::Mode time)
    : machine_(std::make_unique<Machine>(with_clock(o, time))),
      installed_(*machine_),
      kernel_installed_(machine_->kernel),
      virtual_(time == Clock::Mode::kVirtual) {
  Machine& m = *machine_;
  // It stays on, and a program polling a node adds thousands of events a
  // second: the record keeps the newest.
  m.log.set_limit(kKeptEvents);
  if (m.kernel.load(vk_module_orvokbd()) != 0) throw std::runtime_error("vboard daemon: orvokbd does not load");
  // Its event interface, from the board description.
  const board::Node& events = board::module_node("orvokbd");
  m.nodes.add(std::string(events.path), std::make_shared<EvdevNode>(m.kernel, std::string(events.input)), events.unit);

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vboard-XXXXXX";
  // mkdtemp makes it 0700: only this user reaches the socket.
  if (!::mkdtemp(dir.data())) fail("vboard daemon: " + dir);
  dir_ = dir;
  socket_path_ = dir_ + "/socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) {
    ::rmdir(dir_.c_str());
    throw std::runtime_error("vboard daemon: socket path too long: " + socket_path_);
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 64) != 0) {
    const int e = errno;
    if (listen_ >= 0) ::close(listen_);
    ::unlink(socket_path_.c_str());
    ::rmdir(dir_.c_str());
    errno = e;
    fail("vboard daemon: " + socket_path_);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("vboard daemon: pipe");
  reserve_ = ::fcntl(wake_[0], F_DUPFD_CLOEXEC, 0);
  acceptor_ = std::thread([this] { accept_loop(); });
  if (!virtual_) loop_ = std::make_unique<RealTimeLoop>(m, lock_);
}

Daemon::~Daemon() {
  stopping_ = true;
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  if (reserve_ >= 0) ::close(reserve_);
  loop_.reset();
  {
    // Every sleeper answers at once: its process is told the board is gone.
    std::lock_guard<std::mutex> hold(lock_);
  }
  moved_.notify_all();
  {
    // Ends every client's wait for its next ask; each then releases its files.
    std::lock_guard<std::mutex> hold(clients_lock_);
    for (Client& c : clients_)
      if (c.sock >= 0) ::shutdown(c.sock, SHUT_RDWR);
  }
  for (Client& c : clients_) c.thread.join();
  ::close(listen_);
  for (int fd : wake_) ::close(fd);
  ::unlink(socket_path_.c_str());
  ::rmdir(dir_.c_str());
  std::lock_guard<std::mutex> hold(lock_);
  machine_->kernel.unload(vk_module_orvokbd());
}

size_t Daemon::clients() const {
  std::lock_guard<std::mutex> hold(clients_lock_);
  return size_t(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return !c.done; }));
}

void Daemon::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || stopping_) continue;
    const int s = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) peer.pid = 0;
      admit(s, {}, peer.pid);
      continue;
    }
    const int err = errno;
    // The reserve is a placeholder: any slot of the table will do.
    if (reserve_ < 0) reserve_ = ::fcntl(wake_[0], F_DUPFD_CLOEXEC, 0);
    switch (on_accept_failure(err, reserve_ >= 0)) {
      case AcceptFailure::kRetry:
        break;
      case AcceptFailure::kShed:
        // The connection takes the reserve's place and is closed unserved:
        // its program hears at once, and the queue stops waking this loop.
        ::close(reserve_);
        reserve_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (reserve_ >= 0) {
          ++shed_;
          // Closes it and keeps its place as the reserve in one step, which
          // no other thread's open can come between.
          if (::dup3(wake_[0], reserve_, O_CLOEXEC) < 0) {
            ::close(reserve_);
            reserve_ = -1;
          }
        }
        break;
      case AcceptFailure::kWait: {
        pollfd wake{wake_[0], POLLIN, 0};
        ::poll(&wake, 1, kAcceptBackOffMs);
        break;
      }
    }
  }
}

bool Daemon::admit(int sock, const std::set<int>& handles, pid_t pid) {
  {
    std::lock_guard<std::mutex> hold(clients_lock_);
    // Once stopping, the list is the destructor's.
    if (!stopping_) {
      reap();
      Client& c = clients_.emplace_back();
      c.sock = sock;
      c.handles = handles;
      c.pid = pid;
      c.order = ++connections_made_;
      // Awake from its first moment: the clock waits for it.
      awake(+1);
      try {
        c.thread = std::thread([this, &c] { serve(c); });
        return true;
      } catch (const std::system_error&) {
        // No thread to serve it on: turned away as one without a descriptor.
        clients_.pop_back();
        awake(-1);
        ++shed_;
      }
    }
  }
  ::close(sock);
  Client gone;
  gone.handles = handles;
  release(gone);
  return false;
}

void Daemon::reap() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = clients_.erase(it);
  }
}

void Daemon::serve(Client& c) {
  wire::Packet p;
  // The data of every answer is made here, sized once for the largest.
  Reply r;
  while (wire::receive(c.sock, &p) > 0) {
    wire::View ask, reply;
    r.pass = -1;
    r.pass_owned = false;
    r.room.clear();
    if (!p.fds.empty()) {
      // A client never sends descriptors; whatever came is dropped unused.
      for (int fd : p.fds) ::close(fd);
      reply = error(-EBADMSG);
    } else if (p.truncated) {
      reply = error(-EMSGSIZE);
    } else if (!wire::decode(p.bytes(), p.size, wire::Role::kAsk, &ask)) {
      reply = error(-EBADMSG);
    } else {
      reply = answer(c, ask, r);
    }
    const bool sent = wire::send(c.sock, reply, r.pass);
    if (r.pass_owned) ::close(r.pass);
    if (!sent) break;
  }
  awake(-1);
  release(c);
  std::lock_guard<std::mutex> hold(clients_lock_);
  ::close(c.sock);
  c.sock = -1;
  c.done = true;
}

// The child of a fork shares its parent's open files rather than opening
// them again: no driver sees an open for it, the state of each file (its
// addressed register, what it has read) is one for both, and the file is
// released when the last of them closes it, as on a real kernel.
int Daemon::connect_child(Client& c) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (int h : c.handles) ++holders_[h];
  }
  if (!admit(ends[0], c.handles, c.pid)) {
    ::close(ends[1]);
    return -EAGAIN;
  }
  return ends[1];
}

long Daemon::let_go(int handle) {
  auto it = holders_.find(handle);
  if (it != holders_.end() && --it->second > 0) return 0;
  if (it != holders_.end()) holders_.erase(it);
  return machine_->nodes.close(handle);
}

// The files a process still held when it went: closed, as its exit closes them.
void Daemon::release(Client& c) {
  std::lock_guard<std::mutex> hold(lock_);
  for (int h : c.handles) let_go(h);
  c.handles.clear();
}

namespace {

wire::View reply_of(const wire::View& ask, int64_t a, const std::vector<uint8_t>& data = {}, size_t size = 0) {
  wire::View out;
  out.kind = ask.kind;
  out.a = a;
  out.data = data.data();
  out.size = size;
  return out;
}

}  // namespace

template <wire::Kind K>
wire::View Daemon::on_node(Client&, const wire::View& ask, Reply&) {
  return reply_of(ask, wire::call<K>(machine_->nodes, ask));
}

// One handler per call of the wire's table, in its order.
wire::View Daemon::answer(Client& c, const wire::View& ask, Reply& r) {
  using Handler = wire::View (Daemon::*)(Client&, const wire::View&, Reply&);
  static constexpr Handler kHandlers[] = {
      nullptr,
#define VBOARD_WIRE_HANDLER_node(name) &Daemon::on_node<Kind::k##name>,
#define VBOARD_WIRE_HANDLER_own(name) &Daemon::on_##name,
#define VBOARD_WIRE_HANDLER(name, file, a, b, c, data, how, method) VBOARD_WIRE_HANDLER_##how(name)
      VBOARD_WIRE_CALLS(VBOARD_WIRE_HANDLER)
#undef VBOARD_WIRE_HANDLER
#undef VBOARD_WIRE_HANDLER_own
#undef VBOARD_WIRE_HANDLER_node
  };
  const size_t k = size_t(ask.kind);
  if (k == 0 || k >= std::size(kHandlers)) return error(-EBADMSG);
  // A fork makes a connection, under the clients' lock and then the
  // machine's: it takes them itself.
  if (ask.kind == Kind::kFork) return on_Fork(c, ask, r);
  // A sleep waits for the clock, which it must not hold.
  if (ask.kind == Kind::kSleep) return on_Sleep(c, ask, r);
  std::lock_guard<std::mutex> hold(lock_);
  if (wire::names_file(ask.kind) && !c.handles.count(int(ask.handle))) return error(-EBADF);
  return (this->*kHandlers[k])(c, ask, r);
}

wire::View Daemon::on_Hello(Client&, const wire::View& ask, Reply& r) {
  const Nodes& nodes = machine_->nodes;
  r.room.assign(nodes.sandbox().begin(), nodes.sandbox().end());
  for (const std::string& p : nodes.paths()) {
    r.room.push_back('\0');
    r.room.insert(r.room.end(), p.begin(), p.end());
  }
  wire::View out = reply_of(ask, virtual_ ? 1 : 0, r.room, r.room.size());
  const Clock& clock = machine_->clock;
  out.b = clock.timing() == Clock::Timing::kDevice ? 1 : 0;
  out.c = virtual_ ? 0 : clock.host_origin();
  return out;
}

wire::View Daemon::on_Now(Client&, const wire::View& ask, Reply&) {
  // A board in real time has no clock to share: its processes keep their own.
  return virtual_ ? reply_of(ask, machine_->clock.now()) : error(-EOPNOTSUPP);
}

// Sleeps until the conductor has moved the clock past its end. The record
// shows the sleep as the program asked for it, at the instant it asked.
wire::View Daemon::on_Sleep(Client& c, const wire::View& ask, Reply&) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!virtual_) return error(-EOPNOTSUPP);
  Clock& clock = machine_->clock;
  machine_->log.add(clock.now(), Sleep{ask.a});
  c.asleep_until = clock.sleep_end(ask.a);
  asleep_.insert(&c);
  --awake_;
  quiet_.notify_all();
  // The conductor wakes it (awake again, counted) under this lock, so the
  // clock never moves between its end and its process going on.
  moved_.wait(hold, [&] { return c.asleep_until == kAwake || stopping_; });
  if (c.asleep_until != kAwake) wake(c);
  return reply_of(ask, 0);
}

void Daemon::awake(int by) {
  std::lock_guard<std::mutex> hold(lock_);
  awake_ = size_t(int64_t(awake_) + by);
  if (by < 0) quiet_.notify_all();
}

bool Daemon::wait_quiet(std::chrono::milliseconds stall, const std::function<bool()>& ready,
                        const std::function<void()>& busy) {
  using std::chrono::steady_clock;
  constexpr auto kBusyEvery = std::chrono::milliseconds(5);
  const auto give_up = steady_clock::now() + stall;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (awake_ == 0) {
      // The conductor's condition may ask the daemon too: not under its lock.
      hold.unlock();
      const bool ok = ready();
      hold.lock();
      if (ok && awake_ == 0) return true;
      // A program between its start and its hello, or between its last
      // call and its end: neither tells the daemon when it is done.
      if (!ok) quiet_.wait_for(hold, std::chrono::milliseconds(1));
    } else if (busy) {
      if (quiet_.wait_for(hold, kBusyEvery) == std::cv_status::timeout && awake_ != 0) {
        hold.unlock();
        busy();
        hold.lock();
      }
    } else {
      quiet_.wait_until(hold, give_up);
    }
    if (steady_clock::now() >= give_up) return false;
  }
}

int64_t Daemon::next_wake() const {
  std::lock_guard<std::mutex> hold(lock_);
  int64_t next = Clock::kNever;
  for (const Client* c : asleep_) next = std::min(next, c->asleep_until);
  return next;
}

void Daemon::advance_to(int64_t until) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Clock& clock = machine_->clock;
    clock.pass(until - clock.now());
    Client* first = nullptr;
    for (Client* c : asleep_)
      if (!first || c->asleep_until < first->asleep_until ||
          (c->asleep_until == first->asleep_until && c->order < first->order))
        first = c;
    if (first && first->asleep_until <= clock.now()) wake(*first);
  }
  moved_.notify_all();
  machine_->changes.bump();
}

namespace {

// A process's command line from /proc; empty when it has gone.
std::vector<std::string> command_line_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> argv;
  const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return argv;
  std::string all;
  char buf[4096];
  ssize_t n;
  // A command line is bounded by the kernel's own limit; this reads 64 KiB.
  while (all.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  ::close(fd);
  for (size_t start = 0; start < all.size();) {
    const size_t end = std::min(all.find('\0', start), all.size());
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!argv.empty() && argv[0].find('/') != std::string::npos && argv[0][0] != '/') {
    char cwd[4096];
    const ssize_t len = ::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (len > 0) argv[0] = std::string(cwd, size_t(len)) + "/" + argv[0];
  }
  return argv;
}

}  // namespace

std::vector<Daemon::ProgramSeen> Daemon::programs() const {
  std::vector<pid_t> pids;
  {
    std::lock_guard<std::mutex> hold(clients_lock_);
    for (const Client& c : clients_)
      if (!c.done && c.pid > 0 && std::find(pids.begin(), pids.end(), c.pid) == pids.end()) pids.push_back(c.pid);
  }
  std::vector<ProgramSeen> out;
  for (pid_t pid : pids) {
    std::vector<std::string> argv = command_line_of(pid);
    if (!argv.empty()) out.push_back({pid, std::move(argv)});
  }
  return out;
}

void Daemon::gone(pid_t pid) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Client*> sleeping;
    for (Client* c : asleep_)
      if (c->pid == pid) sleeping.push_back(c);
    for (Client* c : sleeping) wake(*c);
  }
  moved_.notify_all();
}

void Daemon::wake(Client& c) {
  c.asleep_until = kAwake;
  asleep_.erase(&c);
  ++awake_;
}

bool Daemon::asleep(pid_t pid) const {
  std::lock_guard<std::mutex> hold(lock_);
  return std::any_of(asleep_.begin(), asleep_.end(), [&](const Client* c) { return c->pid == pid; });
}

wire::View Daemon::on_Open(Client& c, const wire::View& ask, Reply& r) {
  Nodes& nodes = machine_->nodes;
  if (c.handles.size() >= kMaxOpenFiles) {
    // No driver sees it: the record says so instead.
    machine_->log.add(machine_->clock.now(), NodeOp{text(ask), Op::kOpen, int(ask.a), 0, {}, -EMFILE});
    return reply_of(ask, -EMFILE);
  }
  const int h = nodes.open(text(ask), int(ask.a));
  if (h < 0) return reply_of(ask, h);
  c.handles.insert(h);
  holders_[h] = 1;
  const File& file = *nodes.file(h);
  const RequestTable rows = file.requests();
  for (size_t i = 0; i < rows.count; ++i)
    wire::put_request(&r.room, {rows.rows[i].number, rows.rows[i].size, rows.rows[i].dir});
  wire::View out = reply_of(ask, h, r.room, r.room.size());
  // The table's descriptor is a duplicate of the node's own where it has
  // one: the process gets the same memory, or its own open of the same
  // terminal.
  if (file.backing_fd() < 0) {
  } else if (!::isatty(h)) {
    r.pass = h;
    out.b = wire::kMemory;
  } else if ((r.pass = own_open_of_terminal(h)) >= 0) {
    r.pass_owned = true;
    out.b = wire::kTerminal;
    const int flags = ::fcntl(h, F_GETFL);
    if (flags >= 0) ::fcntl(h, F_SETFL, flags | O_NONBLOCK);
  }
  return out;
}

wire::View Daemon::on_Close(Client& c, const wire::View& ask, Reply&) {
  c.handles.erase(int(ask.handle));
  return reply_of(ask, let_go(int(ask.handle)));
}

wire::View Daemon::on_Read(Client&, const wire::View& ask, Reply& r) {
  Nodes& nodes = machine_->nodes;
  const int h = int(ask.handle);
  const size_t unit = nodes.read_unit(nodes.path_of(h));
  const size_t count = std::min(size_t(std::min<int64_t>(ask.a, int64_t(wire::kMaxData))), wire::kMaxData / unit);
  r.room.resize(std::max<size_t>(count * unit, 1));
  const ssize_t n = nodes.read(h, r.room.data(), count);
  return reply_of(ask, n, r.room, n > 0 ? std::min(count, size_t(n)) * unit : 0);
}

wire::View Daemon::on_Ioctl(Client&, const wire::View& ask, Reply& r) {
  Nodes& nodes = machine_->nodes;
  const int h = int(ask.handle);
  // The argument is exactly what the request carries, or null.
  if (ask.b && ask.size != nodes.file(h)->ioctl_arg_size(ioc::of(uint64_t(ask.a)))) return error(-EINVAL);
  r.room.assign(ask.data, ask.data + ask.size);
  r.room.push_back(0);  // somewhere to point for a request of no bytes
  const long result = nodes.ioctl(h, (unsigned long)ask.a, ask.b ? r.room.data() : nullptr);
  return reply_of(ask, result, r.room, ask.size);
}

wire::View Daemon::on_Mmap(Client&, const wire::View& ask, Reply&) {
  // The node checks and records the mapping; the process maps the
  // descriptor it was given, so the daemon's own mapping goes again.
  int err = 0;
  void* p = machine_->nodes.mmap(int(ask.handle), nullptr, size_t(ask.a), int(ask.c), MAP_SHARED, off_t(ask.b), &err);
  if (p == MAP_FAILED) return reply_of(ask, err);
  ::munmap(p, size_t(ask.a));
  return reply_of(ask, 0);
}

wire::View Daemon::on_Fork(Client& c, const wire::View& ask, Reply& r) {
  const int child = connect_child(c);
  if (child >= 0) {
    r.pass = child;
    r.pass_owned = true;
  }
  return reply_of(ask, std::min(child, 0));
}

}  // namespace vboard
