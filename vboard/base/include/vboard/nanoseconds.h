// Nanosecond counts to and from the C library's time structures, for either
// seconds type (32 or 64 bits on a 32-bit target).
#pragma once

#include <cstdint>

namespace vboard {

constexpr int64_t kNsPerSecond = 1000000000;

template <typename Timespec>
int64_t ns_of(const Timespec& t) {
  return int64_t(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

template <typename Timespec>
void set_ns(Timespec* t, int64_t ns) {
  t->tv_sec = decltype(t->tv_sec)(ns / kNsPerSecond);
  t->tv_nsec = decltype(t->tv_nsec)(ns % kNsPerSecond);
}

}  // namespace vboard
