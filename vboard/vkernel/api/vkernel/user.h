// User memory as the kernel's copies see it: plain host memory, except page
// 0 and ranges a test forbids (access_ok fails) or unmaps (access_ok passes,
// a copy stops at the first byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vkernel/record.h"
#include "vkernel/sched.h"

namespace vkernel {

class UserMemory {
 public:
  // A copy may sleep, on sched.
  UserMemory(Locks& locks, Sched& sched) : locks_(locks), sched_(sched) {}
  UserMemory(const UserMemory&) = delete;
  UserMemory& operator=(const UserMemory&) = delete;

  // --- For tests and the machine.
  void forbid(const void* addr, size_t len);
  void unmap(const void* addr, size_t len);
  void clear();

  // --- The kernel's side. Copies return the bytes not copied.
  bool allowed(const void* addr, size_t len) const;  // access_ok
  unsigned long copy_to(void* to, const void* from, unsigned long n);
  unsigned long copy_from(void* to, const void* from, unsigned long n);

 private:
  struct Range {
    uintptr_t begin, end;
    bool forbidden;
  };
  size_t reachable(const void* addr, size_t len) const;

  Locks& locks_;
  Sched& sched_;
  std::vector<Range> faults_;
};

}  // namespace vkernel
