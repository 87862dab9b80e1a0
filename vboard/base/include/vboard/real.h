// The C library's own functions, behind the ones the board puts in front of
// them. The board itself always uses these, so it never traces itself.
#pragma once

#include <sys/types.h>

#include <time.h>

#include <cstdio>

namespace vboard::real {

// The next definition of a C library function after the one of the object
// asking (this program, or the preload library): the C library's own,
// whatever the interposer puts in front of it. Aborts when there is none.
void* next_symbol(const char* name);

#define VBOARD_REAL(name) \
  (*[] { static auto f = reinterpret_cast<decltype(&::name)>(::vboard::real::next_symbol(#name)); return f; }())

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
int fcntl_dupfd(int fd);  // a new descriptor, close-on-exec
int mkdir(const char* path, mode_t mode);
FILE* fopen(const char* path, const char* mode);
int clock_gettime(clockid_t id, timespec* ts);
int nanosleep(const timespec* t, timespec* left);
int clock_nanosleep(clockid_t id, int flags, const timespec* t, timespec* left);  // an error number, or 0
int tcflush(int fd, int queue);

}  // namespace vboard::real
