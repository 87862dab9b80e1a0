/*
 * Gives the answers a file falls back on for calls its class does not override, and runs requests
 * through the row table that class supplies.
 */
#include "vboard/device.h"

#include <sys/mman.h>

#include <cerrno>

namespace vboard {

ssize_t File::read(void*, size_t) { return -EINVAL; }
ssize_t File::write(const void*, size_t) { return -EINVAL; }
long File::ioctl(Request request, void* arg) {
  const RequestRow* row = requests().find(request);
  if (!row) return -ENOTTY;
  // A row of size 0 gets arg as given, null included.
  if (row->size && !arg) return -EFAULT;
  return row->handle(*this, request, arg);
}
int File::tcflush(int) { return -ENOTTY; }
void* File::mmap(void*, size_t, int, int, off_t, int* err) {
  *err = -ENODEV;
  return MAP_FAILED;
}
size_t File::ioctl_arg_size(Request request) const {
  const RequestRow* row = requests().find(request);
  return row ? row->size : 0;
}

}  // namespace vboard
