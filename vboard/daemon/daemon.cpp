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
#include <stdexcept>
#include <system_error>

#include "vboard/evdev.h"

VK_DECLARE_MODULE(orvokbd)

namespace vboard {

namespace {

constexpr size_t kKeptEvents = 100000;
// How long the acceptor waits before trying a queue again when it has no
// descriptor to take a connection with, nor one in reserve to shed it.
constexpr int kAcceptBackOffMs = 100;

using wire::Kind;
using wire::Message;


Options real_time(Options o) {
  o.clock = Clock::Mode::kRealTime;
  return o;
}

Message error(int err) {
  Message m;
  m.kind = Kind::kError;
  m.a = err;
  return m;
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

Daemon::Daemon(const Options& o)
    : machine_(std::make_unique<Machine>(real_time(o))), installed_(*machine_), kernel_installed_(machine_->kernel) {
  Machine& m = *machine_;
  // It stays on, and a program polling a node adds thousands of events a
  // second: the record keeps the newest.
  m.log.set_limit(kKeptEvents);
  if (m.kernel.load(vk_module_orvokbd()) != 0) throw std::runtime_error("vboard daemon: orvokbd does not load");
  // Its event interface, as evdev would number the first input device.
  m.nodes.add("/dev/input/event0", std::make_shared<EvdevNode>(m.kernel, "Orvo Keyboard"));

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
  loop_ = std::make_unique<RealTimeLoop>(m, lock_);
}

Daemon::~Daemon() {
  stopping_ = true;
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  if (reserve_ >= 0) ::close(reserve_);
  loop_.reset();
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
      admit(s, {});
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

bool Daemon::admit(int sock, const std::set<int>& handles) {
  {
    std::lock_guard<std::mutex> hold(clients_lock_);
    // Once stopping, the list is the destructor's.
    if (!stopping_) {
      reap();
      Client& c = clients_.emplace_back();
      c.sock = sock;
      c.handles = handles;
      try {
        c.thread = std::thread([this, &c] { serve(c); });
        return true;
      } catch (const std::system_error&) {
        // No thread to serve it on: turned away as one without a descriptor.
        clients_.pop_back();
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
  while (wire::receive(c.sock, &p) > 0) {
    Message ask, reply;
    int pass = -1, child = -1;
    if (!p.fds.empty()) {
      // A client never sends descriptors; whatever came is dropped unused.
      for (int fd : p.fds) ::close(fd);
      reply = error(-EBADMSG);
    } else if (p.truncated) {
      reply = error(-EMSGSIZE);
    } else if (!wire::decode(p.bytes(), p.size, wire::Role::kAsk, &ask)) {
      reply = error(-EBADMSG);
    } else if (ask.kind == Kind::kFork) {
      child = connect_child(c);
      reply.kind = Kind::kFork;
      reply.a = std::min(child, 0);
    } else {
      reply = answer(c, ask, &pass);
    }
    const bool sent = wire::send(c.sock, reply, child >= 0 ? child : pass);
    if (child >= 0) ::close(child);
    if (!sent) break;
  }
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
  if (!admit(ends[0], c.handles)) {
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

Message Daemon::answer(Client& c, const Message& ask, int* pass) {
  std::lock_guard<std::mutex> hold(lock_);
  Nodes& nodes = machine_->nodes;
  Message out;
  out.kind = ask.kind;
  const int h = int(ask.handle);
  switch (ask.kind) {
    case Kind::kHello: {
      std::string list = nodes.sandbox();
      for (const std::string& p : nodes.paths()) list += '\0' + p;
      out.data = wire::bytes_of(list);
      return out;
    }
    case Kind::kOpen:
      if (c.handles.size() >= kMaxOpenFiles) {
        // No driver sees it: the record says so instead.
        machine_->log.add(machine_->clock.now(), NodeOp{wire::text(ask), Op::kOpen, int(ask.a), 0, {}, -EMFILE});
        out.a = -EMFILE;
        return out;
      }
      out.a = nodes.open(wire::text(ask), int(ask.a));
      if (out.a >= 0) {
        c.handles.insert(int(out.a));
        holders_[int(out.a)] = 1;
        // The table's descriptor is a duplicate of the node's own where it
        // has one: the process gets the same memory or terminal.
        if (nodes.file(int(out.a))->backing_fd() >= 0) {
          *pass = int(out.a);
          out.b = ::isatty(int(out.a)) ? wire::kTerminal : wire::kMemory;
        }
      }
      return out;
    case Kind::kAccess:
      out.a = nodes.access(wire::text(ask));
      return out;
    case Kind::kSystem:
      out.a = nodes.system(wire::text(ask));
      return out;
    case Kind::kSync:
      nodes.sync();
      return out;
    default:
      break;
  }
  if (!c.handles.count(h)) return error(-EBADF);
  File& file = *nodes.file(h);
  switch (ask.kind) {
    case Kind::kClose:
      c.handles.erase(h);
      out.a = let_go(h);
      break;
    case Kind::kRead: {
      const size_t unit = nodes.read_unit(nodes.path_of(h));
      const size_t count = std::min(size_t(std::min<int64_t>(ask.a, int64_t(wire::kMaxData))), wire::kMaxData / unit);
      std::vector<uint8_t> buf(count * unit);
      out.a = nodes.read(h, buf.data(), count);
      if (out.a > 0) buf.resize(std::min(buf.size(), size_t(out.a) * unit));
      if (out.a > 0) out.data = std::move(buf);
      break;
    }
    case Kind::kWrite:
      out.a = nodes.write(h, ask.data.data(), ask.data.size());
      break;
    case Kind::kIoctlSize:
      out.a = int64_t(file.ioctl_arg_size(ioc::of(uint64_t(ask.a))));
      break;
    case Kind::kIoctl: {
      // The argument is exactly what the request carries, or null.
      if (ask.b && ask.data.size() != file.ioctl_arg_size(ioc::of(uint64_t(ask.a)))) return error(-EINVAL);
      out.data = ask.data;
      uint8_t none = 0;
      void* arg = !ask.b ? nullptr : out.data.empty() ? &none : out.data.data();
      out.a = nodes.ioctl(h, (unsigned long)ask.a, arg);
      break;
    }
    case Kind::kTcflush:
      out.a = nodes.tcflush(h, int(ask.a));
      break;
    case Kind::kMmap: {
      // The node checks and records the mapping; the process maps the
      // descriptor it was given, so the daemon's own mapping goes again.
      int err = 0;
      void* p = nodes.mmap(h, nullptr, size_t(ask.a), int(ask.c), MAP_SHARED, off_t(ask.b), &err);
      out.a = p == MAP_FAILED ? err : 0;
      if (p != MAP_FAILED) ::munmap(p, size_t(ask.a));
      break;
    }
    default:
      return error(-EBADMSG);
  }
  return out;
}

}  // namespace vboard
