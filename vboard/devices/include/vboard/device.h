// The node face every driver model offers the node table: a device opens
// into files, and a file takes the calls the code under test makes on its
// descriptor, like the kernel's struct file. Results are >= 0 or a negative
// errno.
//
// A model has two faces. Its own class is the backend: what tests, the tour
// and the panel use to set its state, press, and read back. Its node face
// is a Device kept private to the model and handed out by node(), which is
// all the node table ever sees. A node shares ownership of its model, and
// so does every file opened on it: the model lives in a shared_ptr, and
// nothing the code under test still holds can outlive it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vboard/ioc.h"

namespace vboard {

class File;

// One request a file serves: its number as the device's MIPS kernel lays it
// out (the framebuffer's carry no size bits, so the number is the key, never
// its fields), the bytes its argument carries and which way they go
// (ioc::kRead: the driver fills them; ioc::kWrite: it takes them; both, or
// ioc::kNone for none). The handler finds exactly that many bytes at arg.
// A file's rows are the one place a request is named: the node table
// records, and a daemon forwards, what they say.
struct RequestRow {
  Request number;
  uint16_t size;
  uint8_t dir;
  long (*handle)(File& file, Request request, void* arg);
};

struct RequestTable {
  const RequestRow* rows = nullptr;
  size_t count = 0;
  // The row of a request, or nullptr when the file does not serve it.
  const RequestRow* find(Request request) const {
    for (size_t i = 0; i < count; ++i)
      if (rows[i].number == request) return &rows[i];
    return nullptr;
  }
};
template <size_t N>
constexpr RequestTable table_of(const RequestRow (&rows)[N]) {
  return {rows, N};
}

class File {
 public:
  virtual ~File() = default;
  virtual ssize_t read(void* buf, size_t count);
  virtual ssize_t write(const void* buf, size_t count);
  // The requests this file serves; the default serves none.
  virtual RequestTable requests() const { return {}; }
  // Runs the request's row: -ENOTTY for one the file does not serve,
  // -EFAULT for a null argument where the row carries bytes.
  long ioctl(Request request, void* arg);
  // Bytes of the request's argument: the row's, 0 for one not served
  // (its size field says nothing about what the caller passed).
  size_t ioctl_arg_size(Request request) const;
  // Discards data of a terminal's queues (TCIFLUSH, TCOFLUSH, TCIOFLUSH);
  // the default is no terminal.
  virtual int tcflush(int queue);
  // Maps the node's memory; the default refuses.
  virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err);
  // Descriptor the handed-out one is duplicated from, when the node's memory
  // must really be mappable; -1 lets the node table pick a placeholder.
  virtual int backing_fd() const { return -1; }
};

class Device {
 public:
  virtual ~Device() = default;
  // Returns a new open file, or nullptr with *err set (negative errno).
  virtual std::unique_ptr<File> open(int flags, int* err) = 0;
};

// The node face of a model whose files need the model and nothing else:
// every open makes a FileT on it.
template <typename Model, typename FileT>
class ModelNode : public Device {
 public:
  explicit ModelNode(std::shared_ptr<Model> model) : model_(std::move(model)) {}
  std::unique_ptr<File> open(int /*flags*/, int* /*err*/) override { return std::make_unique<FileT>(model_); }

 private:
  std::shared_ptr<Model> model_;
};

}  // namespace vboard
