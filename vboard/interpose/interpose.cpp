// Routes the C library calls of the code under test to the installed front
// (a machine in this process, or a client of a daemon's): device nodes to
// its node table, /mnt/hd into the sandbox, system() to the machine's
// shell, the clocks and sleeps to its clock. Everything else goes straight
// through. Linked into test programs and built as the LD_PRELOAD library
// alike.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vboard/real.h"
#include "vboard/nanoseconds.h"
#include "vboard/node_table.h"

namespace {

using vboard::kNsPerSecond;
using vboard::ns_of;
using vboard::set_ns;

#define REAL VBOARD_REAL

// While the board runs its own code, whatever it calls goes straight through.
thread_local int g_depth = 0;
struct Busy {
  Busy() { ++g_depth; }
  ~Busy() { --g_depth; }
};

// The installed node table, while the code under test is running.
vboard::NodeTable* nodes() {
  vboard::Front* f = g_depth == 0 ? vboard::front() : nullptr;
  return f ? &f->nodes : nullptr;
}

// The installed node table, for a call already found to be its own.
vboard::NodeTable& node_table() { return vboard::front()->nodes; }

// A board result (>= 0 or -errno) as the C library reports it.
template <typename T>
T result(T r) {
  if (r < 0) {
    errno = int(-r);
    return T(-1);
  }
  return r;
}

// The host path for a path the code under test named, kept in *buf.
// A null path goes through untouched, for the C library to refuse.
const char* host_path(vboard::NodeTable* b, const char* path, std::string* buf) {
  if (!b || !path) return path;
  *buf = b->map_path(path);
  return buf->c_str();
}

bool absolute(const char* path) { return path && path[0] == '/'; }

bool is_node(vboard::NodeTable* b, const char* path) { return b && path && b->is_node(path); }

int open_path(const char* path, int flags, mode_t mode, int (*pass)(const char*, int, ...)) {
  vboard::NodeTable* b = nodes();
  if (is_node(b, path)) {
    Busy busy;
    return result(b->open(path, flags));
  }
  std::string buf;
  return pass(host_path(b, path, &buf), flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, unsigned)) : 0;
}

void* map_fd(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  vboard::NodeTable* b = nodes();
  Busy busy;
  int err = 0;
  void* p = b->mmap(fd, addr, length, prot, flags, offset, &err);
  if (p == MAP_FAILED) errno = -err;
  return p;
}

bool owned(int fd) {
  vboard::NodeTable* b = nodes();
  return b && b->owns(fd);
}

// The installed clock, for a time call of the code under test.
vboard::Clock* board_clock() {
  vboard::Front* f = g_depth == 0 ? vboard::front() : nullptr;
  return f && f->thread == std::this_thread::get_id() ? &f->clock : nullptr;
}

// A sleep of the code under test: 0, or -1 with errno EINTR (only a
// real-time sleep can be cut short) and the rest in *left_ns.
int board_sleep(vboard::Clock* c, int64_t ns, int64_t* left_ns) {
  Busy busy;
  const int r = c->sleep(ns, left_ns);
  if (r == 0) return 0;
  errno = -r;
  return -1;
}

// The seconds type of the caller: 32 or 64 bits on a 32-bit target.
template <typename Timespec>
bool valid(const Timespec* t) {
  return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < kNsPerSecond;
}

// clock_gettime for either seconds type; false leaves it to the C library.
template <typename Timespec>
bool board_gettime(clockid_t id, Timespec* out) {
  vboard::Clock* c = board_clock();
  timespec t{};
  if (!c || !out || !c->get(id, &t)) return false;
  set_ns(out, ns_of(t));
  return true;
}

template <typename Timeval>
bool board_gettimeofday(Timeval* out) {
  timespec t{};
  if (!out || !board_gettime(CLOCK_REALTIME, &t)) return false;
  out->tv_sec = decltype(out->tv_sec)(t.tv_sec);
  out->tv_usec = decltype(out->tv_usec)(t.tv_nsec / 1000);
  return true;
}

template <typename Time>
bool board_time(Time* out) {
  timespec t{};
  if (!board_gettime(CLOCK_REALTIME, &t)) return false;
  *out = Time(t.tv_sec);
  return true;
}

// nanosleep; false leaves it to the C library, else *r is its result.
template <typename Timespec>
bool board_nanosleep(const Timespec* req, Timespec* rem, int* r) {
  vboard::Clock* c = board_clock();
  if (!c) return false;
  if (!valid(req)) {
    errno = EINVAL;
    *r = -1;
    return true;
  }
  int64_t left = 0;
  *r = board_sleep(c, ns_of(*req), &left);
  if (*r != 0 && rem) set_ns(rem, left);
  return true;
}

// clock_nanosleep, which returns the error instead of setting errno; false
// leaves it to the C library, else *r is its result.
template <typename Timespec>
bool board_clock_nanosleep(clockid_t id, int flags, const Timespec* req, Timespec* rem, int* r) {
  vboard::Clock* c = board_clock();
  timespec now{};
  if (!c || !c->get(id, &now)) return false;
  if (!valid(req)) {
    *r = EINVAL;
    return true;
  }
  int64_t ns = ns_of(*req);
  if (flags & TIMER_ABSTIME) ns -= ns_of(now);
  int64_t left = 0;
  if (board_sleep(c, ns, &left) == 0) {
    *r = 0;
    return true;
  }
  // An absolute sleep is simply made again; only a relative one has a rest.
  if (rem && !(flags & TIMER_ABSTIME)) set_ns(rem, left);
  *r = errno;
  return true;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_path(path, flags, mode, REAL(open));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_path(path, flags, mode, REAL(open64));
}

int __open_2(const char* path, int flags) { return open_path(path, flags, 0, REAL(open)); }
int __open64_2(const char* path, int flags) { return open_path(path, flags, 0, REAL(open64)); }

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  // Only absolute paths can name a node or the disk.
  if (absolute(path) && nodes()) return open_path(path, flags, mode, REAL(open));
  return REAL(openat)(dirfd, path, flags, mode);
}

int close(int fd) {
  if (!owned(fd)) return REAL(close)(fd);
  Busy busy;
  return result(node_table().close(fd));
}

ssize_t read(int fd, void* buf, size_t count) {
  if (!owned(fd)) return REAL(read)(fd, buf, count);
  Busy busy;
  return result(node_table().read(fd, buf, count));
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (count > buflen) std::abort();
  return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (!owned(fd)) return REAL(write)(fd, buf, count);
  Busy busy;
  return result(node_table().write(fd, buf, count));
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!owned(fd)) return REAL(ioctl)(fd, request, arg);
  Busy busy;
  return int(result(node_table().ioctl(fd, request, arg)));
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) __THROW {
  if ((flags & MAP_ANONYMOUS) || !owned(fd)) return REAL(mmap)(addr, length, prot, flags, fd, offset);
  return map_fd(addr, length, prot, flags, fd, offset);
}

#if !defined(__LP64__)
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) __THROW {
  if ((flags & MAP_ANONYMOUS) || !owned(fd)) return REAL(mmap64)(addr, length, prot, flags, fd, offset);
  return map_fd(addr, length, prot, flags, fd, off_t(offset));
}
#endif

FILE* fopen(const char* path, const char* mode) {
  std::string buf;
  return REAL(fopen)(host_path(nodes(), path, &buf), mode);
}

FILE* fopen64(const char* path, const char* mode) {
  std::string buf;
  return REAL(fopen64)(host_path(nodes(), path, &buf), mode);
}

int access(const char* path, int how) __THROW {
  vboard::NodeTable* b = nodes();
  if (is_node(b, path)) return result(b->access(path));
  std::string buf;
  return REAL(access)(host_path(b, path, &buf), how);
}

int mkdir(const char* path, mode_t mode) __THROW {
  std::string buf;
  return REAL(mkdir)(host_path(nodes(), path, &buf), mode);
}

int rename(const char* from, const char* to) __THROW {
  std::string a, b;
  return REAL(rename)(host_path(nodes(), from, &a), host_path(nodes(), to, &b));
}

int unlink(const char* path) __THROW {
  std::string buf;
  return REAL(unlink)(host_path(nodes(), path, &buf));
}

int remove(const char* path) __THROW {
  std::string buf;
  return REAL(remove)(host_path(nodes(), path, &buf));
}

int system(const char* command) {
  vboard::NodeTable* b = nodes();
  if (!b) return REAL(system)(command);
  // system(NULL) asks whether there is a shell: the board has one.
  if (!command) return 1;
  Busy busy;
  return b->system(command);
}

int tcflush(int fd, int queue) __THROW {
  if (!owned(fd)) return REAL(tcflush)(fd, queue);
  Busy busy;
  return result(node_table().tcflush(fd, queue));
}

// ---- Time ------------------------------------------------------------------
// On a 32-bit target the C library has a second, 64-bit-seconds entry for
// each call (what a program built with _TIME_BITS=64 calls); both reach the
// board.

int clock_gettime(clockid_t id, struct timespec* ts) __THROW {
  if (board_gettime(id, ts)) return 0;
  return REAL(clock_gettime)(id, ts);
}

int gettimeofday(struct timeval* tv, void* tz) __THROW {
  if (board_gettimeofday(tv)) return 0;
  return REAL(gettimeofday)(tv, tz);
}

time_t time(time_t* t) __THROW {
  time_t now = 0;
  if (!board_time(&now)) return REAL(time)(t);
  if (t) *t = now;
  return now;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  int r;
  return board_nanosleep(req, rem, &r) ? r : REAL(nanosleep)(req, rem);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem) {
  int r;
  return board_clock_nanosleep(id, flags, req, rem, &r) ? r : REAL(clock_nanosleep)(id, flags, req, rem);
}

int usleep(useconds_t us) {
  vboard::Clock* c = board_clock();
  if (!c) return REAL(usleep)(us);
  return board_sleep(c, int64_t(us) * 1000, nullptr);
}

unsigned sleep(unsigned seconds) {
  vboard::Clock* c = board_clock();
  if (!c) return REAL(sleep)(seconds);
  int64_t left = 0;
  board_sleep(c, int64_t(seconds) * kNsPerSecond, &left);
  // The seconds not slept, rounded up as the C library does.
  return unsigned((left + kNsPerSecond - 1) / kNsPerSecond);
}

#if defined(__GLIBC__) && __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
struct vboard_timespec64 {
  int64_t tv_sec;
#if __BYTE_ORDER == __BIG_ENDIAN
  int32_t pad;
  int32_t tv_nsec;
#else
  int32_t tv_nsec;
  int32_t pad;
#endif
};
struct vboard_timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};

int __clock_gettime64(clockid_t id, vboard_timespec64* ts) {
  if (board_gettime(id, ts)) return 0;
  return REAL(__clock_gettime64)(id, ts);
}

int __gettimeofday64(vboard_timeval64* tv, void* tz) {
  if (board_gettimeofday(tv)) return 0;
  return REAL(__gettimeofday64)(tv, tz);
}

int64_t __time64(int64_t* t) {
  int64_t now = 0;
  if (!board_time(&now)) return REAL(__time64)(t);
  if (t) *t = now;
  return now;
}

int __nanosleep64(const vboard_timespec64* req, vboard_timespec64* rem) {
  int r;
  return board_nanosleep(req, rem, &r) ? r : REAL(__nanosleep64)(req, rem);
}

int __clock_nanosleep_time64(clockid_t id, int flags, const vboard_timespec64* req, vboard_timespec64* rem) {
  int r;
  return board_clock_nanosleep(id, flags, req, rem, &r) ? r : REAL(__clock_nanosleep_time64)(id, flags, req, rem);
}
#endif

void sync() __THROW {
  if (vboard::NodeTable* b = nodes()) b->sync();
  REAL(sync)();
}

}  // extern "C"
