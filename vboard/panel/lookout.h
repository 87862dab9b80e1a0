// Waiting for a change someone has to look for: one waiter at a time looks,
// once per interval, for all of them; the others sleep until done() (a look
// found the change, a stop, a cut) or the looker leaves and one of them
// takes over. Waiting then costs one wake-up per interval however many wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vboard {

// hold holds the mutex that guards looker, done()'s state and cv; look runs
// with it held, and notifies cv when it finds a change.
template <typename Done, typename Look>
void wait_looking(std::unique_lock<std::mutex>& hold, std::condition_variable& cv, bool& looker,
                  std::chrono::steady_clock::time_point until, std::chrono::steady_clock::duration interval, Done done,
                  Look look) {
  bool looking = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (done() || now >= until) {
      if (looking) {
        looker = false;
        cv.notify_all();
      }
      return;
    }
    if (looker && !looking) {
      cv.wait_until(hold, until);
      continue;
    }
    looker = looking = true;
    if (!cv.wait_until(hold, std::min(until, now + interval), done)) look();
  }
}

}  // namespace vboard
