/*
 * Forwards each call to the definition next_symbol finds; VBOARD_REAL looks it up on a wrapper's
 * first call and keeps it in a function-local static, so later calls skip dlsym.
 */
#include "vboard/real.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace vboard::real {

void* next_symbol(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (!sym) {
    // An array, not a pointer, so sizeof gives the text's length plus its terminating NUL, which
    // the write leaves out.
    static const char msg[] = "vboard: a C library function is missing\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::abort();
  }
  return sym;
}

int open(const char* path, int flags, mode_t mode) { return VBOARD_REAL(open)(path, flags, mode); }
int close(int fd) { return VBOARD_REAL(close)(fd); }
// The 0 is the lowest number the copy may take, so it gets the first free descriptor.
int fcntl_dupfd(int fd) { return VBOARD_REAL(fcntl)(fd, F_DUPFD_CLOEXEC, 0); }
int mkdir(const char* path, mode_t mode) { return VBOARD_REAL(mkdir)(path, mode); }
FILE* fopen(const char* path, const char* mode) { return VBOARD_REAL(fopen)(path, mode); }
int clock_gettime(clockid_t id, timespec* ts) { return VBOARD_REAL(clock_gettime)(id, ts); }
int nanosleep(const timespec* t, timespec* left) { return VBOARD_REAL(nanosleep)(t, left); }
int clock_nanosleep(clockid_t id, int flags, const timespec* t, timespec* left) {
  return VBOARD_REAL(clock_nanosleep)(id, flags, t, left);
}
int tcflush(int fd, int queue) { return VBOARD_REAL(tcflush)(fd, queue); }

}  // namespace vboard::real
