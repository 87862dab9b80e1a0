// kmalloc and kfree, with one-shot failure injection and a check that every
// block is freed once, and not while it still holds a pending timer or a
// registered input device.
#pragma once

#include <cstddef>
#include <map>

namespace vkernel {

class Kernel;

class Memory {
 public:
  explicit Memory(Kernel& k) : k_(k) {}
  ~Memory();  // frees what a module left allocated
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // --- For tests and the machine.
  // The nth kmalloc from now returns NULL (one-shot; 1 = the next, 0 cancels).
  void fail_next(unsigned nth = 1) { fail_in_ = nth; }
  size_t live() const { return blocks_.size(); }
  size_t calls() const { return calls_; }

  // --- The kernel's side. Fresh memory is never zeroed.
  void* kmalloc(size_t size, int flags);
  void kfree(const void* p);

 private:
  Kernel& k_;
  std::map<const void*, size_t> blocks_;
  unsigned fail_in_ = 0;
  size_t calls_ = 0;
};

}  // namespace vkernel
