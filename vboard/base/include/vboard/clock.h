// The machine's time, which answers the code under test's clock and sleep
// calls and paces the kernel's jiffies and every model that acts at
// instants of its own. Virtual (tests): time stands still while the code
// runs and a sleep moves it on at once, so a result never depends on how
// busy the host is. Real time (a program run on the machine): it follows the
// host's monotonic clock and a sleep really sleeps. Listeners catch up
// whenever it has moved.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>

namespace vboard {

class EventLog;

class Clock {
 public:
  enum class Mode { kVirtual, kRealTime };
  // Where the virtual clocks stand when the machine starts.
  static constexpr int64_t kBootNs = 1000LL * 1000000000;   // CLOCK_MONOTONIC
  static constexpr int64_t kEpochNs = 1790000000LL * 1000000000 + 250000000;  // CLOCK_REALTIME, mid-second

  // Sleeps of the code under test land in the log when one is given.
  explicit Clock(Mode mode = Mode::kVirtual, EventLog* log = nullptr);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  Mode mode() const { return mode_; }
  // Nanoseconds since the clock started.
  int64_t now() const;
  // CLOCK_REALTIME, CLOCK_MONOTONIC and their variants (true, *ts set);
  // false for a clock the machine does not keep, such as CPU time.
  bool get(clockid_t id, timespec* ts) const;
  // A sleep of the code under test, logged. The real-time clock may be cut
  // short by a signal: then -EINTR and *left_ns holds the rest.
  int sleep(int64_t ns, int64_t* left_ns = nullptr);
  // Time passing without the code under test sleeping (a slow device, a
  // test moving the kernel's ticks on): not logged as a sleep.
  void pass(int64_t ns);

  // Called after every move of the clock; the id takes it off again.
  int listen(std::function<void()> f);
  void unlisten(int id);

 private:
  void moved();

  Mode mode_;
  EventLog* log_;
  int64_t virtual_ns_ = 0;
  int64_t host_start_ns_ = 0;
  std::map<int, std::function<void()>> listeners_;
  int next_listener_ = 0;
};

}  // namespace vboard
