/*
 * Turns an open of the node into a handle from the kernel model's chrdevs(), wrapped in a file
 * that reads and writes through it and releases it on destruction.
 */
#include "vboard/chrdev.h"

#include "vkernel/kernel.h"

namespace vboard {

namespace {

class ChrdevFile : public File {
 public:
  ChrdevFile(vkernel::Kernel& k, int handle) : kernel_(k), handle_(handle) {}
  ~ChrdevFile() override { kernel_.chrdevs().release(handle_); }
  ssize_t read(void* buf, size_t count) override { return kernel_.chrdevs().read(handle_, buf, count); }
  ssize_t write(const void* buf, size_t count) override { return kernel_.chrdevs().write(handle_, buf, count); }

 private:
  vkernel::Kernel& kernel_;
  int handle_;
};

}  // namespace

std::unique_ptr<File> ChrdevNode::open(int flags, int* err) {
  int handle = kernel_.chrdevs().open(major_, minor_, flags);
  // Zero counts as a valid handle; a negative one is the error, passed on unchanged.
  if (handle < 0) {
    *err = handle;
    return nullptr;
  }
  return std::make_unique<ChrdevFile>(kernel_, handle);
}

}  // namespace vboard
