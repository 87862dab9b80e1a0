// Routes the C library calls of the code under test to the installed front
// (a machine in this process, or a client of a daemon's): device nodes to
// its node table, /mnt/hd into the sandbox, system() to the machine's
// shell, the clocks and sleeps to its clock. Everything else goes straight
// through. Linked into test programs and built as the LD_PRELOAD library
// alike.
#include <dirent.h>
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
#include "vboard/sandbox.h"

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

bool is_node(vboard::NodeTable* b, const char* path) { return b && path && b->is_node(path); }

// A path of the code under test that lies on the disk: the host directory
// holding the disk, and the path below it.
struct OnDisk {
  std::string dir;
  std::string below;
};

bool on_disk(vboard::NodeTable* b, int dirfd, const char* path, OnDisk* d) {
  if (!b) return false;
  Busy busy;
  // Finding out leaves no trace in errno for a call that passes through.
  const int err = errno;
  d->dir = b->disk_dir();
  const bool disk = vboard::on_disk(d->dir, dirfd, path, &d->below);
  errno = err;
  return disk;
}

// A call of the code under test on (dirfd, path): when the path lies on the
// disk, disk(sandbox, path below it), which returns >= 0 or -errno; else
// the C library's own, pass().
template <typename Disk, typename Pass>
int route(int dirfd, const char* path, Disk disk, Pass pass) {
  OnDisk d;
  if (!on_disk(nodes(), dirfd, path, &d)) return pass();
  Busy busy;
  vboard::Sandbox s(d.dir);
  return result(disk(s, d.below));
}

// A call that asks about a file rather than opens it (stat, access,
// chdir): the file is looked up beneath the disk, the link itself with
// O_NOFOLLOW in flags, and ask(descriptor) answers, 0 or -1 with errno.
template <typename Pass, typename Ask>
int look(int dirfd, const char* path, int flags, Pass pass, Ask ask) {
  return route(
      dirfd, path,
      [&](vboard::Sandbox& s, const std::string& below) {
        const int fd = s.open(below, flags | O_PATH | O_CLOEXEC);
        if (fd < 0) return fd;
        const int r = ask(fd) == 0 ? 0 : -errno;
        close(fd);
        return r;
      },
      pass);
}

// open and its kin: a node, a file on the disk, or the host's. large is
// what the 64-bit entries add on a 32-bit host (O_LARGEFILE).
template <typename Pass>
int open_path(int dirfd, const char* path, int flags, mode_t mode, int large, Pass pass) {
  vboard::NodeTable* b = nodes();
  if (is_node(b, path)) {
    Busy busy;
    return result(b->open(path, flags));
  }
  return route(
      dirfd, path, [&](vboard::Sandbox& s, const std::string& below) { return s.open(below, flags | large, mode); },
      pass);
}

// fopen's mode as open's flags, read as the C library reads it; -1 for one
// it refuses.
int fopen_flags(const char* mode) {
  if (!mode) return -1;
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char* c = mode + 1; *c && *c != ','; ++c) {
    if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*c == 'x') flags |= O_EXCL;
    if (*c == 'e') flags |= O_CLOEXEC;
  }
  return flags;
}

// A stream on the disk (fopen's, opendir's): the file opened beneath the
// disk with flags (-1: refused, EINVAL), then wrapped; nullptr with errno
// set when either fails.
template <typename T, typename Wrap>
T* disk_stream(const OnDisk& d, int flags, Wrap wrap) {
  Busy busy;
  const int fd = flags < 0 ? -EINVAL : vboard::Sandbox(d.dir).open(d.below, flags, 0666);
  if (fd < 0) {
    errno = -fd;
    return nullptr;
  }
  T* stream = wrap(fd);
  if (!stream) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return stream;
}

FILE* fopen_path(const char* path, const char* mode, int large, FILE* (*pass)(const char*, const char*)) {
  OnDisk d;
  if (!on_disk(nodes(), AT_FDCWD, path, &d)) return pass(path, mode);
  const int flags = fopen_flags(mode);
  return disk_stream<FILE>(d, flags < 0 ? flags : flags | large, [&](int fd) { return fdopen(fd, mode); });
}

// rename and renameat.
template <typename Pass>
int rename_paths(int from_fd, const char* from, int to_fd, const char* to, Pass pass) {
  vboard::NodeTable* b = nodes();
  OnDisk a, c;
  const bool from_disk = on_disk(b, from_fd, from, &a);
  const bool to_disk = on_disk(b, to_fd, to, &c);
  if (!from_disk && !to_disk) return pass();
  Busy busy;
  // On the device the disk is a file system of its own: no rename moves a
  // file onto it or off it.
  if (from_disk != to_disk) return result(-EXDEV);
  return result(vboard::Sandbox(a.dir).rename(a.below, c.below));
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
vboard::TimeSource* board_clock() {
  vboard::Front* f = g_depth == 0 ? vboard::front() : nullptr;
  return f && f->thread == std::this_thread::get_id() ? &f->clock : nullptr;
}

// A sleep of the code under test: 0, or -1 with errno EINTR (only a
// real-time sleep can be cut short) and the rest in *left_ns.
int board_sleep(vboard::TimeSource* c, int64_t ns, int64_t* left_ns) {
  Busy busy;
  const int r = c->sleep_for(ns, left_ns);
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
  vboard::TimeSource* c = board_clock();
  timespec t{};
  if (!c || !out || !c->read_clock(id, &t)) return false;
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
  vboard::TimeSource* c = board_clock();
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
  vboard::TimeSource* c = board_clock();
  timespec now{};
  if (!c || !c->read_clock(id, &now)) return false;
  if (!valid(req)) {
    *r = EINVAL;
    return true;
  }
  if (flags & TIMER_ABSTIME) {
    // Made again after a signal, so it has no rest.
    Busy busy;
    *r = -c->sleep_until_reading(id, ns_of(*req), ns_of(now));
    return true;
  }
  int64_t left = 0;
  if (board_sleep(c, ns_of(*req), &left) == 0) {
    *r = 0;
    return true;
  }
  if (rem) set_ns(rem, left);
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
  return open_path(AT_FDCWD, path, flags, mode, 0, [&] { return REAL(open)(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_path(AT_FDCWD, path, flags, mode, O_LARGEFILE, [&] { return REAL(open64)(path, flags, mode); });
}

int __open_2(const char* path, int flags) {
  return open_path(AT_FDCWD, path, flags, 0, 0, [&] { return REAL(open)(path, flags); });
}

int __open64_2(const char* path, int flags) {
  return open_path(AT_FDCWD, path, flags, 0, O_LARGEFILE, [&] { return REAL(open64)(path, flags); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_path(dirfd, path, flags, mode, 0, [&] { return REAL(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_path(dirfd, path, flags, mode, O_LARGEFILE, [&] { return REAL(openat64)(dirfd, path, flags, mode); });
}

int __openat_2(int dirfd, const char* path, int flags) {
  return open_path(dirfd, path, flags, 0, 0, [&] { return REAL(openat)(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags) {
  return open_path(dirfd, path, flags, 0, O_LARGEFILE, [&] { return REAL(openat64)(dirfd, path, flags); });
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

FILE* fopen(const char* path, const char* mode) { return fopen_path(path, mode, 0, REAL(fopen)); }

FILE* fopen64(const char* path, const char* mode) { return fopen_path(path, mode, O_LARGEFILE, REAL(fopen64)); }

DIR* opendir(const char* path) {
  OnDisk d;
  if (!on_disk(nodes(), AT_FDCWD, path, &d)) return REAL(opendir)(path);
  return disk_stream<DIR>(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC, [](int fd) { return fdopendir(fd); });
}

int access(const char* path, int how) __THROW {
  vboard::NodeTable* b = nodes();
  if (is_node(b, path)) return result(b->access(path));
  return look(
      AT_FDCWD, path, 0, [&] { return REAL(access)(path, how); },
      [&](int fd) {
        // The file found beneath the disk, asked through its descriptor.
        return how == F_OK ? 0 : access(("/proc/self/fd/" + std::to_string(fd)).c_str(), how);
      });
}

int chdir(const char* path) __THROW {
  return look(
      AT_FDCWD, path, O_DIRECTORY, [&] { return REAL(chdir)(path); }, [](int fd) { return fchdir(fd); });
}

// ---- stat ------------------------------------------------------------------
// Each width of the C library's: the 64-bit entries are what a program
// built with _FILE_OFFSET_BITS=64 calls on a 32-bit host.

int stat(const char* path, struct stat* st) __THROW {
  return look(
      AT_FDCWD, path, 0, [&] { return REAL(stat)(path, st); }, [&](int fd) { return fstat(fd, st); });
}

int stat64(const char* path, struct stat64* st) __THROW {
  return look(
      AT_FDCWD, path, 0, [&] { return REAL(stat64)(path, st); }, [&](int fd) { return fstat64(fd, st); });
}

int lstat(const char* path, struct stat* st) __THROW {
  return look(
      AT_FDCWD, path, O_NOFOLLOW, [&] { return REAL(lstat)(path, st); }, [&](int fd) { return fstat(fd, st); });
}

int lstat64(const char* path, struct stat64* st) __THROW {
  return look(
      AT_FDCWD, path, O_NOFOLLOW, [&] { return REAL(lstat64)(path, st); }, [&](int fd) { return fstat64(fd, st); });
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) __THROW {
  return look(
      dirfd, path, flags & AT_SYMLINK_NOFOLLOW ? O_NOFOLLOW : 0,
      [&] { return REAL(fstatat)(dirfd, path, st, flags); }, [&](int fd) { return fstat(fd, st); });
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) __THROW {
  return look(
      dirfd, path, flags & AT_SYMLINK_NOFOLLOW ? O_NOFOLLOW : 0,
      [&] { return REAL(fstatat64)(dirfd, path, st, flags); }, [&](int fd) { return fstat64(fd, st); });
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) __THROW {
  return look(
      dirfd, path, flags & AT_SYMLINK_NOFOLLOW ? O_NOFOLLOW : 0,
      [&] { return REAL(statx)(dirfd, path, flags, mask, st); },
      [&](int fd) { return statx(fd, "", AT_EMPTY_PATH | (flags & ~AT_SYMLINK_NOFOLLOW), mask, st); });
}

// ---- Names -----------------------------------------------------------------

int mkdir(const char* path, mode_t mode) __THROW {
  return route(
      AT_FDCWD, path, [&](vboard::Sandbox& s, const std::string& below) { return s.mkdir(below, mode); },
      [&] { return REAL(mkdir)(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) __THROW {
  return route(
      dirfd, path, [&](vboard::Sandbox& s, const std::string& below) { return s.mkdir(below, mode); },
      [&] { return REAL(mkdirat)(dirfd, path, mode); });
}

int rmdir(const char* path) __THROW {
  return route(
      AT_FDCWD, path, [](vboard::Sandbox& s, const std::string& below) { return s.unlink(below, AT_REMOVEDIR); },
      [&] { return REAL(rmdir)(path); });
}

int unlink(const char* path) __THROW {
  return route(
      AT_FDCWD, path, [](vboard::Sandbox& s, const std::string& below) { return s.unlink(below, 0); },
      [&] { return REAL(unlink)(path); });
}

int unlinkat(int dirfd, const char* path, int flags) __THROW {
  return route(
      dirfd, path, [&](vboard::Sandbox& s, const std::string& below) { return s.unlink(below, flags); },
      [&] { return REAL(unlinkat)(dirfd, path, flags); });
}

int remove(const char* path) __THROW {
  return route(
      AT_FDCWD, path,
      [](vboard::Sandbox& s, const std::string& below) {
        // As the C library's: a file, else a directory.
        const int r = s.unlink(below, 0);
        return r == -EISDIR ? s.unlink(below, AT_REMOVEDIR) : r;
      },
      [&] { return REAL(remove)(path); });
}

int rename(const char* from, const char* to) __THROW {
  return rename_paths(AT_FDCWD, from, AT_FDCWD, to, [&] { return REAL(rename)(from, to); });
}

int renameat(int from_fd, const char* from, int to_fd, const char* to) __THROW {
  return rename_paths(from_fd, from, to_fd, to, [&] { return REAL(renameat)(from_fd, from, to_fd, to); });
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
  vboard::TimeSource* c = board_clock();
  if (!c) return REAL(usleep)(us);
  return board_sleep(c, int64_t(us) * 1000, nullptr);
}

unsigned sleep(unsigned seconds) {
  vboard::TimeSource* c = board_clock();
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
