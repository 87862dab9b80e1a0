/*
 * Models copies between kernel and user memory, with faults that a test can plant. Forbidden
 * ranges make a copy fail whole, while unmapped ones let it run up to the first bad byte. Both
 * copy calls check for the first kind, then measure the second, and return the number of bytes not
 * copied. Ranges add up until cleared, under the model lock.
 */
#include "vkernel/user.h"

#include <cstring>

#include "vboard/hidden_lock.h"

namespace vkernel {

namespace {
constexpr uintptr_t kNullPage = 4096;
}  // namespace

using vboard::HiddenLock;

void UserMemory::forbid(const void* addr, size_t len) {
  HiddenLock hold(locks_.model);
  const auto b = reinterpret_cast<uintptr_t>(addr);
  faults_.push_back(Range{b, b + len, true});
}

void UserMemory::unmap(const void* addr, size_t len) {
  HiddenLock hold(locks_.model);
  const auto b = reinterpret_cast<uintptr_t>(addr);
  faults_.push_back(Range{b, b + len, false});
}

void UserMemory::clear() {
  HiddenLock hold(locks_.model);
  faults_.clear();
}

// The copy calls already hold the model lock here, so it has to nest. A zero length passes even at
// null; the first page and ranges that wrap round are refused.
bool UserMemory::allowed(const void* addr, size_t len) const {
  HiddenLock hold(locks_.model);
  const auto b = reinterpret_cast<uintptr_t>(addr);
  if (len == 0) return true;
  if (b < kNullPage || b + len < b) return false;
  for (const Range& r : faults_)
    if (r.forbidden && b < r.end && r.begin < b + len) return false;
  return true;
}

// How many bytes from addr a copy gets through before an unmapped byte.
size_t UserMemory::reachable(const void* addr, size_t len) const {
  const auto b = reinterpret_cast<uintptr_t>(addr);
  size_t n = len;
  // Each hit shortens n, leaving the nearest fault: 16 bytes at 0x5000 with 0x5006 unmapped give
  // 6.
  for (const Range& r : faults_)
    if (!r.forbidden && b < r.end && r.begin < b + n) n = r.begin > b ? r.begin - b : 0;
  return n;
}

unsigned long UserMemory::copy_to(void* to, const void* from, unsigned long n) {
  sched_.might_sleep("copy_to_user");
  HiddenLock hold(locks_.model);
  if (!allowed(to, n)) return n;
  const size_t done = reachable(to, n);
  if (done > 0) std::memcpy(to, from, done);
  return n - done;
}

unsigned long UserMemory::copy_from(void* to, const void* from, unsigned long n) {
  sched_.might_sleep("copy_from_user");
  HiddenLock hold(locks_.model);
  const size_t done = allowed(from, n) ? reachable(from, n) : 0;
  if (done > 0) std::memcpy(to, from, done);
  // Runs for a refused copy too, so the destination never keeps stale bytes.
  if (done < n) std::memset(static_cast<char*>(to) + done, 0, n - done);  // as the kernel does
  return n - done;
}

}  // namespace vkernel
