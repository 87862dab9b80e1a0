// The node face every driver model offers the node table: a device opens
// into files, and a file takes the calls the code under test makes on its
// descriptor, like the kernel's struct file. Results are >= 0 or a negative
// errno. What tests and the panel use to set a model's state and read it
// back is the model's own class: its backend face.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "vboard/ioc.h"

namespace vboard {

class File {
 public:
  virtual ~File() = default;
  virtual ssize_t read(void* buf, size_t count);
  virtual ssize_t write(const void* buf, size_t count);
  virtual long ioctl(Request request, void* arg);
  // Discards data of a terminal's queues (TCIFLUSH, TCOFLUSH, TCIOFLUSH);
  // the default is no terminal.
  virtual int tcflush(int queue);
  // Maps the node's memory; the default refuses.
  virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err);
  // Descriptor the handed-out one is duplicated from, when the node's memory
  // must really be mappable; -1 lets the node table pick a placeholder.
  virtual int backing_fd() const { return -1; }
  // Number of bytes of an ioctl argument worth recording.
  virtual size_t ioctl_arg_size(Request request) const;
};

class Device {
 public:
  virtual ~Device() = default;
  // Returns a new open file, or nullptr with *err set (negative errno).
  virtual std::unique_ptr<File> open(int flags, int* err) = 0;
};

}  // namespace vboard
