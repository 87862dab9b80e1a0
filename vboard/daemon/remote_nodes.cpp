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

#include "vboard/calls.h"
#include "vboard/clock.h"
#include "vboard/ioc.h"
#include "vboard/nodes.h"
#include "vboard/real.h"

namespace vboard {

namespace {

using wire::Kind;
using wire::View;

View make(Kind kind, uint32_t handle = 0, int64_t a = 0, const void* data = nullptr, size_t size = 0) {
  View m;
  m.kind = kind;
  m.handle = handle;
  m.a = a;
  m.data = static_cast<const uint8_t*>(data);
  m.size = size;
  return m;
}

View with_text(Kind kind, const std::string& s, int64_t a = 0) { return make(kind, 0, a, s.data(), s.size()); }

View failed(int err) { return make(Kind::kError, 0, -err); }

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
  std::string list;
  {
    std::lock_guard<std::mutex> hold(talk_);
    const View hello = exchange(make(Kind::kHello));
    if (hello.kind != Kind::kHello) {
      real::close(sock_);
      throw std::runtime_error("vboard: the daemon at " + socket_path + " does not answer");
    }
    list.assign(reinterpret_cast<const char*>(hello.data), hello.size);
    shared_time_ = hello.a == 1;
    timing_ = int(hello.b);
    clock_origin_ = hello.c;
  }
  // The sandbox, then every node path, each ended by a NUL but the last.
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
  const View a = exchange(make(Kind::kFork), &fd);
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

int64_t RemoteNodes::ask(const View& m) {
  std::lock_guard<std::mutex> hold(talk_);
  return exchange(m).a;
}

View RemoteNodes::exchange(const View& m, int* fd) {
  ++round_trips_;
  if (!wire::send(sock_, m)) return failed(EIO);
  const int r = wire::receive(sock_, &packet_);
  if (r <= 0) {
    for (int f : packet_.fds) real::close(f);
    return failed(r < 0 ? -r : EIO);
  }
  View answer;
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

bool RemoteNodes::find(int fd, uint32_t* handle, Request request, wire::RequestSize* row) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = files_.find(fd);
  if (it == files_.end()) return false;
  *handle = it->second.handle;
  if (row) {
    const auto& rows = it->second.requests;
    auto r = std::find_if(rows.begin(), rows.end(), [&](const wire::RequestSize& s) { return s.number == request; });
    // One the file does not serve carries nothing: its driver never looks.
    *row = r == rows.end() ? wire::RequestSize{request, 0, 0} : *r;
  }
  return true;
}

bool RemoteNodes::owns(int fd) const {
  std::lock_guard<std::mutex> hold(lock_);
  return files_.count(fd) != 0;
}

std::string RemoteNodes::map_path(const std::string& path) const { return disk_path(sandbox_, path); }

template <Kind K, typename... A>
int64_t RemoteNodes::forward(const A&... args) {
  uint32_t handle = 0;
  if constexpr (wire::Call<K>::kFile) {
    if (!find(int(std::get<0>(std::tie(args...))), &handle)) return -EBADF;
  }
  return ask(wire::pack<K>(handle, args...));
}

int RemoteNodes::access(const std::string& path) { return int(forward<Kind::kAccess>(path)); }

int RemoteNodes::open(const std::string& path, int flags) {
  int passed = -1;
  View a;
  std::vector<wire::RequestSize> requests;
  {
    std::lock_guard<std::mutex> hold(talk_);
    a = exchange(with_text(Kind::kOpen, path, flags), &passed);
    for (size_t i = 0; a.kind == Kind::kOpen && i < a.size; i += wire::kRequestRowSize)
      requests.push_back(wire::request_at(a.data + i));
  }
  if (a.kind == Kind::kError || a.a < 0) {
    if (passed >= 0) real::close(passed);
    return int(a.a);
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
  files_[fd] = Open{handle, a.b, std::move(requests)};
  return fd;
}

int RemoteNodes::close(int fd) {
  uint32_t handle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = files_.find(fd);
    if (it == files_.end()) return -EBADF;
    handle = it->second.handle;
    files_.erase(it);
  }
  real::close(fd);
  return int(ask(make(Kind::kClose, handle)));
}

// Every call on a node goes to the daemon, a terminal's too: there it is
// recorded, its faults apply and its port's time passes, as in-process.
ssize_t RemoteNodes::read(int fd, void* buf, size_t count) {
  uint32_t handle;
  if (!find(fd, &handle)) return -EBADF;
  std::lock_guard<std::mutex> hold(talk_);
  const View a = exchange(make(Kind::kRead, handle, int64_t(std::min<uint64_t>(count, INT64_MAX))));
  if (a.a > 0 && a.size) std::memcpy(buf, a.data, a.size);
  return ssize_t(a.a);
}

ssize_t RemoteNodes::write(int fd, const void* buf, size_t count) {
  return ssize_t(forward<Kind::kWrite>(fd, buf, count));
}

long RemoteNodes::ioctl(int fd, unsigned long request, void* arg) {
  uint32_t handle;
  wire::RequestSize row;
  if (!find(fd, &handle, ioc::of(request), &row)) return -EBADF;
  View m = make(Kind::kIoctl, handle, row.number, arg, arg ? row.size : 0);
  m.b = arg ? 1 : 0;
  std::lock_guard<std::mutex> hold(talk_);
  const View a = exchange(m);
  // Only what the driver fills comes back: the argument of a request that
  // only gives may be the caller's read-only memory.
  if (arg && a.kind == Kind::kIoctl && (row.dir & ioc::kRead)) std::memcpy(arg, a.data, std::min<size_t>(row.size, a.size));
  return long(a.a);
}

int RemoteNodes::tcflush(int fd, int queue) { return int(forward<Kind::kTcflush>(fd, queue)); }

void* RemoteNodes::mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
  *err = -EBADF;
  uint32_t handle;
  int64_t passed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = files_.find(fd);
    if (it == files_.end()) return MAP_FAILED;
    handle = it->second.handle;
    passed = it->second.passed;
  }
  // The machine checks and records the mapping; the memory is the
  // descriptor's, so it is mapped here.
  View m = make(Kind::kMmap, handle, int64_t(length));
  m.b = int64_t(offset);
  m.c = prot & 7;
  *err = int(ask(m));
  if (*err < 0) return MAP_FAILED;
  if (passed != wire::kMemory) {
    *err = -ENODEV;
    return MAP_FAILED;
  }
  void* p = VBOARD_REAL(mmap)(addr, length, prot, flags, fd, offset);
  *err = p == MAP_FAILED ? -errno : 0;
  return p;
}

void RemoteNodes::sync() { forward<Kind::kSync>(); }

int RemoteNodes::system(const std::string& command) {
  std::lock_guard<std::mutex> hold(talk_);
  const View a = exchange(wire::pack<Kind::kSystem>(0, command));
  // Its result is a wait status: a call that could not be made is -1, as
  // the C library's system() has it, rather than -errno.
  return a.kind == Kind::kSystem ? int(a.a) : -1;
}

bool RemoteNodes::read_clock(clockid_t id, timespec* ts) {
  timespec probe{};
  if (!Clock::reading(id, 0, &probe)) return false;
  const int64_t now = ask(make(Kind::kNow));
  // A board that has gone stands still where it was last seen.
  if (now >= 0) last_now_ = now;
  return Clock::reading(id, last_now_, ts);
}

int RemoteNodes::sleep_for(int64_t ns, int64_t* left_ns) {
  if (left_ns) *left_ns = 0;
  // Without a board to wait for, the sleep is over at once: a program whose
  // board has gone must still come to its end.
  (void)ask(make(Kind::kSleep, 0, std::max<int64_t>(ns, 0)));
  return 0;
}

}  // namespace vboard
