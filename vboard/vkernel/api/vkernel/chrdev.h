// The character-device table, and the user side of a device: open, read,
// write and release as the system calls on a node would make them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linux/fs.h"
#include "linux/module.h"
#include "vkernel/record.h"
#include "vkernel/sched.h"

namespace vkernel {

class Chrdevs {
 public:
  // Whether a module is loaded: a device whose owner is not cannot be opened.
  using Loaded = std::function<bool(const struct module*)>;

  // Each call on a device runs as a process on sched.
  Chrdevs(Locks& locks, Sched& sched, Loaded loaded) : locks_(locks), sched_(sched), loaded_(std::move(loaded)) {}
  Chrdevs(const Chrdevs&) = delete;
  Chrdevs& operator=(const Chrdevs&) = delete;

  // --- For tests and the machine.
  // Another driver holds this major: registering it gives -EBUSY.
  void reserve(unsigned major, const std::string& name);
  // The next unregister_chrdev returns err.
  void fail_unregister(int err) { unregister_error_ = err; }
  // The name registered under major, or "" when it is free.
  std::string name(unsigned major) const;
  // Majors whose operations the module owns.
  std::vector<unsigned> owned_by(const struct module* m) const;

  // The user side. Buffers are plain host memory standing for the caller's.
  // open returns a handle > 0 or -errno; the others act as the system calls
  // on that handle would. release returns what close() would: 0 once the
  // handle exists (the driver's own result is not passed on, as in the
  // kernel).
  int open(unsigned major, unsigned minor, int flags);
  ssize_t read(int handle, void* buf, size_t count);
  ssize_t write(int handle, const void* buf, size_t count);
  int release(int handle);
  size_t open_files() const { return files_.size(); }

  // --- The kernel's side.
  int register_chrdev(unsigned major, const char* name, file_operations* fops);
  int unregister_chrdev(unsigned major, const char* name);

 private:
  struct Entry {
    std::string name;
    file_operations* fops;  // nullptr for a reserved major
  };
  struct OpenFile {
    inode ino;
    file filp;
  };
  file* usable(int handle, unsigned mode);

  Locks& locks_;
  Sched& sched_;
  const Loaded loaded_;
  std::map<unsigned, Entry> table_;
  int unregister_error_ = 0;
  std::map<int, std::unique_ptr<OpenFile>> files_;
  int next_handle_ = 1;
};

}  // namespace vkernel
