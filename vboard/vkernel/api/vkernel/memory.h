// kmalloc and kfree, with one-shot failure injection and a check that every
// block is freed once. What may still live inside a freed block (a pending
// timer, a registered input device) is its owner's to check: kfree
// publishes the block before it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "vkernel/record.h"
#include "vkernel/sched.h"

namespace vkernel {

class Memory {
 public:
  // Called with the bytes [begin, end) of a block kfree takes back, under
  // the model's lock and while the memory is still there.
  using Freed = std::function<void(uintptr_t begin, uintptr_t end)>;

  Memory(Locks& locks, Record& record, Sched& sched) : locks_(locks), record_(record), sched_(sched) {}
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
  // Observers of kfree, called in the order they came.
  void on_freed(Freed fn) { freed_.push_back(std::move(fn)); }

 private:
  Locks& locks_;
  Record& record_;
  Sched& sched_;
  std::vector<Freed> freed_;
  std::map<const void*, size_t> blocks_;
  unsigned fail_in_ = 0;
  size_t calls_ = 0;
};

}  // namespace vkernel
