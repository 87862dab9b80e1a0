// A machine's change counter: one number, moved on by whatever may have
// changed what the board shows (an event recorded, an action on it, a run
// of its real-time loop), and a wait for it to move. Whoever shows the board
// sleeps here instead of looking again and again. Thread-safe; bump() costs
// an atomic add while nobody waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vboard {

class Changes {
 public:
  uint64_t count() const { return count_.load(); }
  // Something may have changed.
  void bump() {
    count_.fetch_add(1);
    if (waiters_.load() > 0) poke();
  }
  // Nothing changed, but every waiter checks its condition again (a wait
  // cut short, a stop).
  void poke() {
    std::lock_guard<std::mutex> hold(m_);
    cv_.notify_all();
  }
  // Until done() (called with this object's lock held) or until; false at
  // until.
  template <typename Done>
  bool wait_until(std::chrono::steady_clock::time_point until, Done done) {
    std::unique_lock<std::mutex> hold(m_);
    // Counted before done() looks at the count: a bump either comes after
    // and sees a waiter, or before and done() sees it.
    waiters_.fetch_add(1);
    const bool r = cv_.wait_until(hold, until, done);
    waiters_.fetch_sub(1);
    return r;
  }

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<int> waiters_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace vboard
