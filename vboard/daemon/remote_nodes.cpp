#include "vboard/remote_nodes.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "vboard/ioc.h"
#include "vboard/nodes.h"
#include "vboard/real.h"

namespace vboard {

namespace {

using wire::Kind;
using wire::Message;

Message make(Kind kind, uint32_t handle = 0, int64_t a = 0) {
  Message m;
  m.kind = kind;
  m.handle = handle;
  m.a = a;
  return m;
}

Message failed(int err) {
  Message m = make(Kind::kError);
  m.a = -err;
  return m;
}

}  // namespace

// Every client of the process, for the fork handlers, which are registered
// once and never go.
struct ForkHandlers {
  std::mutex lock;
  std::set<RemoteNodes*> all;

  static ForkHandlers& get() {
    static ForkHandlers* handlers = [] {
      auto* h = new ForkHandlers;
      ::pthread_atfork(prepare, parent, child);
      return h;
    }();
    return *handlers;
  }
  static void prepare() {
    ForkHandlers& h = get();
    h.lock.lock();
    for (RemoteNodes* n : h.all) n->before_fork();
  }
  static void parent() { after(false); }
  static void child() { after(true); }
  static void after(bool in_child) {
    ForkHandlers& h = get();
    for (RemoteNodes* n : h.all) n->after_fork(in_child);
    h.lock.unlock();
  }
};

RemoteNodes::RemoteNodes(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("vboard: no daemon socket at '" + socket_path + "'");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  sock_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock_ < 0 || ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string why = std::strerror(errno);
    if (sock_ >= 0) real::close(sock_);
    throw std::runtime_error("vboard: no daemon at " + socket_path + ": " + why);
  }
  Message hello = ask(make(Kind::kHello));
  if (hello.kind != Kind::kHello) {
    real::close(sock_);
    throw std::runtime_error("vboard: the daemon at " + socket_path + " does not answer");
  }
  // The sandbox, then every node path, each ended by a NUL but the last.
  std::string list = wire::text(hello);
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = std::min(list.find('\0', start), list.size());
    if (first)
      sandbox_ = list.substr(start, end - start);
    else
      paths_.insert(list.substr(start, end - start));
    if (end >= list.size()) break;
    start = end + 1;
  }
  ForkHandlers& h = ForkHandlers::get();
  std::lock_guard<std::mutex> hold(h.lock);
  h.all.insert(this);
}

RemoteNodes::~RemoteNodes() {
  {
    ForkHandlers& h = ForkHandlers::get();
    std::lock_guard<std::mutex> hold(h.lock);
    h.all.erase(this);
  }
  // The daemon releases whatever is still open when the connection goes.
  if (sock_ >= 0) real::close(sock_);
}

void RemoteNodes::before_fork() {
  talk_.lock();
  int fd = -1;
  const Message a = exchange(make(Kind::kFork), &fd);
  if (a.kind == Kind::kFork && a.a == 0) {
    child_sock_ = fd;
  } else if (fd >= 0) {
    real::close(fd);
  }
  lock_.lock();
}

void RemoteNodes::after_fork(bool in_child) {
  if (in_child) {
    // The parent's connection stays the parent's. Without one of its own
    // the child's every call fails with EIO.
    if (sock_ >= 0) real::close(sock_);
    sock_ = child_sock_;
  } else if (child_sock_ >= 0) {
    real::close(child_sock_);
  }
  child_sock_ = -1;
  lock_.unlock();
  talk_.unlock();
}

Message RemoteNodes::ask(const Message& m, int* fd) {
  std::lock_guard<std::mutex> hold(talk_);
  return exchange(m, fd);
}

Message RemoteNodes::exchange(const Message& m, int* fd) {
  ++round_trips_;
  if (!wire::send(sock_, m)) return failed(EIO);
  const int r = wire::receive(sock_, &packet_);
  if (r <= 0) {
    for (int f : packet_.fds) real::close(f);
    return failed(r < 0 ? -r : EIO);
  }
  Message answer;
  const bool ok = !packet_.truncated && wire::decode(packet_.bytes(), packet_.size, wire::Role::kAnswer, &answer) &&
                  (answer.kind == m.kind || answer.kind == Kind::kError);
  for (int f : packet_.fds) {
    if (ok && fd && *fd < 0 && (answer.kind == Kind::kOpen || answer.kind == Kind::kFork))
      *fd = f;
    else
      real::close(f);
  }
  return ok ? answer : failed(EIO);
}

bool RemoteNodes::find(int fd, Open* o) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(fd);
  if (it == files_.end()) return false;
  *o = it->second;
  return true;
}

bool RemoteNodes::owns(int fd) const {
  std::lock_guard<std::mutex> hold(lock_);
  return files_.count(fd) != 0;
}

std::string RemoteNodes::map_path(const std::string& path) const { return disk_path(sandbox_, path); }

int RemoteNodes::access(const std::string& path) {
  Message m = make(Kind::kAccess);
  m.data = wire::bytes_of(path);
  return int(ask(m).a);
}

int RemoteNodes::open(const std::string& path, int flags) {
  Message m = make(Kind::kOpen, 0, flags);
  m.data = wire::bytes_of(path);
  int passed = -1;
  const Message a = ask(m, &passed);
  if (a.kind == Kind::kError || a.a < 0) {
    if (passed >= 0) real::close(passed);
    return a.kind == Kind::kError || a.a < 0 ? int(a.a) : -EIO;
  }
  const uint32_t handle = uint32_t(a.a);
  int fd = passed;
  if ((a.b != wire::kNoDescriptor) != (passed >= 0)) {
    if (passed >= 0) real::close(passed);
    fd = -1;
    errno = EIO;
  } else if (fd < 0) {
    fd = real::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    const int err = errno;
    ask(make(Kind::kClose, handle));
    return -err;
  }
  std::lock_guard<std::mutex> hold(lock_);
  files_[fd] = Open{handle, path, a.b};
  return fd;
}

int RemoteNodes::close(int fd) {
  Open o;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = files_.find(fd);
    if (it == files_.end()) return -EBADF;
    o = it->second;
    files_.erase(it);
  }
  real::close(fd);
  return int(ask(make(Kind::kClose, o.handle)).a);
}

ssize_t RemoteNodes::read(int fd, void* buf, size_t count) {
  Open o;
  if (!find(fd, &o)) return -EBADF;
  if (o.passed == wire::kTerminal) {
    const ssize_t n = VBOARD_REAL(read)(fd, buf, count);
    return n < 0 ? -errno : n;
  }
  const Message a = ask(make(Kind::kRead, o.handle, int64_t(std::min<uint64_t>(count, INT64_MAX))));
  if (a.a > 0 && !a.data.empty()) std::memcpy(buf, a.data.data(), a.data.size());
  return ssize_t(a.a);
}

ssize_t RemoteNodes::write(int fd, const void* buf, size_t count) {
  Open o;
  if (!find(fd, &o)) return -EBADF;
  if (o.passed == wire::kTerminal) {
    const ssize_t n = VBOARD_REAL(write)(fd, buf, count);
    return n < 0 ? -errno : n;
  }
  Message m = make(Kind::kWrite, o.handle);
  const auto* p = static_cast<const uint8_t*>(buf);
  m.data.assign(p, p + std::min(count, wire::kMaxData));
  return ssize_t(ask(m).a);
}

long RemoteNodes::ioctl(int fd, unsigned long request, void* arg) {
  Open o;
  if (!find(fd, &o)) return -EBADF;
  if (o.passed == wire::kTerminal) {
    const int r = VBOARD_REAL(ioctl)(fd, request, arg);
    return r < 0 ? -errno : r;
  }
  const Request req = ioc::of(request);
  size_t n = 0;
  if (arg) {
    const auto key = std::make_pair(o.path, req);
    std::unique_lock<std::mutex> hold(lock_);
    auto it = arg_sizes_.find(key);
    if (it != arg_sizes_.end()) {
      n = it->second;
    } else {
      hold.unlock();
      const Message size = ask(make(Kind::kIoctlSize, o.handle, req));
      if (size.kind == Kind::kError) return long(size.a);
      n = size_t(size.a);
      hold.lock();
      arg_sizes_[key] = n;
    }
  }
  Message m = make(Kind::kIoctl, o.handle, req);
  m.b = arg ? 1 : 0;
  if (arg) m.data.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + n);
  const Message a = ask(m);
  if (arg && a.kind == Kind::kIoctl) std::memcpy(arg, a.data.data(), std::min(n, a.data.size()));
  return long(a.a);
}

int RemoteNodes::tcflush(int fd, int queue) {
  Open o;
  if (!find(fd, &o)) return -EBADF;
  if (o.passed == wire::kTerminal) return real::tcflush(fd, queue) == 0 ? 0 : -errno;
  return int(ask(make(Kind::kTcflush, o.handle, queue)).a);
}

void* RemoteNodes::mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
  *err = -EBADF;
  Open o;
  if (!find(fd, &o)) return MAP_FAILED;
  // The machine checks and records the mapping; the memory is the
  // descriptor's, so it is mapped here.
  Message m = make(Kind::kMmap, o.handle, int64_t(length));
  m.b = int64_t(offset);
  m.c = prot & 7;
  const Message a = ask(m);
  *err = int(a.a);
  if (a.a < 0) return MAP_FAILED;
  if (o.passed != wire::kMemory) {
    *err = -ENODEV;
    return MAP_FAILED;
  }
  void* p = VBOARD_REAL(mmap)(addr, length, prot, flags, fd, offset);
  *err = p == MAP_FAILED ? -errno : 0;
  return p;
}

void RemoteNodes::sync() { ask(make(Kind::kSync)); }

int RemoteNodes::system(const std::string& command) {
  Message m = make(Kind::kSystem);
  m.data = wire::bytes_of(command);
  const Message a = ask(m);
  return a.kind == Kind::kSystem ? int(a.a) : -1;
}

}  // namespace vboard
