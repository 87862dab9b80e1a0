// Waiting for a change to what the board shows: a waiter sleeps on the
// machine's change counter and looks only once it has moved, at most once
// per interval however often it moves. While something can change without
// moving it (a program drawing into a mapped screen), busy() turns true and
// the waiter looks once per interval. A board nobody touches wakes nobody.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "vboard/changes.h"

namespace vboard {

// seen is the count the caller's last look started from; done() is
// checked with the counter's lock held (it may take the caller's own
// locks, never the counter's); look() runs with no lock of the counter's.
template <typename Done, typename Busy, typename Look>
void wait_for_change(Changes& changes, uint64_t seen, std::chrono::steady_clock::time_point until,
                     std::chrono::steady_clock::duration interval, Done done, Busy busy, Look look) {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (done() || now >= until) return;
    const bool due = changes.count() != seen || busy();
    if (due && now >= last + interval) {
      seen = changes.count();
      last = now;
      look();
      continue;
    }
    const auto wake = due ? std::min(until, last + interval) : until;
    changes.wait_until(wake, [&] { return done() || (!due && changes.count() != seen); });
  }
}

}  // namespace vboard
