// Routes the C library calls of the code under test to the installed board:
// device nodes to their models, /mnt/hd into the sandbox, system() to the
// board's shell. Everything else goes straight through. Linked into test
// programs and built as the LD_PRELOAD library alike.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "real.h"
#include "vboard/board.h"

namespace {

template <typename F>
F next(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (!sym) {
    static const char msg[] = "vboard: a C library function is missing\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

#define REAL(name) (*[] { static auto f = next<decltype(&::name)>(#name); return f; }())

// While the board runs its own code, whatever it calls goes straight through.
thread_local int g_depth = 0;
struct Busy {
  Busy() { ++g_depth; }
  ~Busy() { --g_depth; }
};

vboard::Board* board() { return g_depth == 0 ? vboard::current() : nullptr; }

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
const char* host_path(vboard::Board* b, const char* path, std::string* buf) {
  if (!b || !path) return path;
  *buf = b->map_path(path);
  return buf->c_str();
}

bool absolute(const char* path) { return path && path[0] == '/'; }

bool is_node(vboard::Board* b, const char* path) {
  return b && path && (b->device(path) || b->faults().missing.count(path));
}

int open_path(const char* path, int flags, mode_t mode, int (*pass)(const char*, int, ...)) {
  vboard::Board* b = board();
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
  vboard::Board* b = board();
  Busy busy;
  int err = 0;
  void* p = b->mmap(fd, addr, length, prot, flags, offset, &err);
  if (p == MAP_FAILED) errno = -err;
  return p;
}

bool owned(int fd) {
  vboard::Board* b = board();
  return b && b->owns(fd);
}

}  // namespace

namespace vboard::real {
int open(const char* path, int flags, mode_t mode) { return REAL(open)(path, flags, mode); }
int close(int fd) { return REAL(close)(fd); }
int fcntl_dupfd(int fd) { return REAL(fcntl)(fd, F_DUPFD_CLOEXEC, 0); }
int mkdir(const char* path, mode_t mode) { return REAL(mkdir)(path, mode); }
FILE* fopen(const char* path, const char* mode) { return REAL(fopen)(path, mode); }
}  // namespace vboard::real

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
  if (absolute(path) && board()) return open_path(path, flags, mode, REAL(open));
  return REAL(openat)(dirfd, path, flags, mode);
}

int close(int fd) {
  if (!owned(fd)) return REAL(close)(fd);
  Busy busy;
  return result(vboard::current()->close(fd));
}

ssize_t read(int fd, void* buf, size_t count) {
  if (!owned(fd)) return REAL(read)(fd, buf, count);
  Busy busy;
  return result(vboard::current()->read(fd, buf, count));
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (count > buflen) std::abort();
  return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (!owned(fd)) return REAL(write)(fd, buf, count);
  Busy busy;
  return result(vboard::current()->write(fd, buf, count));
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!owned(fd)) return REAL(ioctl)(fd, request, arg);
  Busy busy;
  return int(result(vboard::current()->ioctl(fd, request, arg)));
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
  return REAL(fopen)(host_path(board(), path, &buf), mode);
}

FILE* fopen64(const char* path, const char* mode) {
  std::string buf;
  return REAL(fopen64)(host_path(board(), path, &buf), mode);
}

int access(const char* path, int how) __THROW {
  vboard::Board* b = board();
  if (is_node(b, path)) return b->faults().missing.count(path) ? (errno = ENOENT, -1) : 0;
  std::string buf;
  return REAL(access)(host_path(b, path, &buf), how);
}

int mkdir(const char* path, mode_t mode) __THROW {
  std::string buf;
  return REAL(mkdir)(host_path(board(), path, &buf), mode);
}

int rename(const char* from, const char* to) __THROW {
  std::string a, b;
  return REAL(rename)(host_path(board(), from, &a), host_path(board(), to, &b));
}

int unlink(const char* path) __THROW {
  std::string buf;
  return REAL(unlink)(host_path(board(), path, &buf));
}

int remove(const char* path) __THROW {
  std::string buf;
  return REAL(remove)(host_path(board(), path, &buf));
}

int system(const char* command) {
  vboard::Board* b = board();
  if (!b) return REAL(system)(command);
  // system(NULL) asks whether there is a shell: the board has one.
  if (!command) return 1;
  Busy busy;
  return b->system(command);
}

void sync() __THROW {
  if (vboard::Board* b = board()) b->note({"(disk)", "sync", 0, 0, {}, 0});
  REAL(sync)();
}

}  // extern "C"
