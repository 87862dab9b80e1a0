#include "vkernel/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "linux/gfp.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

namespace {
constexpr uint8_t kSlabPoison = 0x5A;  // fresh kmalloc memory, never zero
}  // namespace

using vboard::HiddenLock;

Memory::~Memory() {
  for (auto& b : blocks_) std::free(const_cast<void*>(b.first));
}

void* Memory::kmalloc(size_t size, int flags) {
  {
    HiddenLock hold(locks_.model);
    ++calls_;
  }
  if (static_cast<unsigned>(flags) & __GFP_WAIT) sched_.might_sleep("kmalloc(GFP_KERNEL)");
  HiddenLock hold(locks_.model);
  if (fail_in_ > 0 && --fail_in_ == 0) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  std::memset(p, kSlabPoison, size);
  blocks_[p] = size;
  return p;
}

void Memory::kfree(const void* p) {
  if (p == nullptr) return;
  HiddenLock hold(locks_.model);
  auto it = blocks_.find(p);
  if (it == blocks_.end()) {
    record_.misuse("kfree of memory kmalloc did not hand out (or freed twice)");
    return;
  }
  // Whatever is left inside the block (a timer pending, an input device
  // registered) would be used after it is gone.
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const auto end = begin + it->second;
  for (const Freed& fn : freed_) fn(begin, end);
  blocks_.erase(it);
  hold.unlock();
  std::free(const_cast<void*>(p));
}

}  // namespace vkernel
