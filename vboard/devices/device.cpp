#include "vboard/device.h"

#include <sys/mman.h>

#include <cerrno>

namespace vboard {

ssize_t File::read(void*, size_t) { return -EINVAL; }
ssize_t File::write(const void*, size_t) { return -EINVAL; }
long File::ioctl(Request, void*) { return -ENOTTY; }
int File::tcflush(int) { return -ENOTTY; }
void* File::mmap(void*, size_t, int, int, off_t, int* err) {
  *err = -ENODEV;
  return MAP_FAILED;
}
size_t File::ioctl_arg_size(Request request) const { return ioc::size(request); }

}  // namespace vboard
