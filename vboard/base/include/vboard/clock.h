// The machine's time, which answers the code under test's clock and sleep
// calls and paces the kernel's jiffies and every model that acts at
// instants of its own. Virtual (tests): time stands still while the code
// runs and a sleep moves it on at once, so a result never depends on how
// busy the host is. Real time (a program run on the machine): it follows the
// host's monotonic clock and a sleep really sleeps.
//
// A model that acts at instants of its own (the kernel's next due timer, the
// microcontroller's next byte on the line) keeps one Deadline on the clock.
// Virtual: a sleep or pass runs the deadlines it crosses in time order, each
// with the clock standing at its own instant, so nothing is woken for time
// in which nothing is due. Real time: a sleep or pass runs what fell due by
// its end, and a loop (RealTimeLoop) sleeps until next_deadline() and runs
// run_due(). The clock has no lock of its own: whoever moves it or arms a
// deadline holds the machine's.
//
// Either way a sleep ends where its timing puts it. Exact: after the time
// asked for. Device: where the device's kernel (HZ 100, no high-resolution
// timers) ends it, on a 10 ms tick, the ticks counted from the clock's
// start, as the kernel model's jiffies are: a 1 us sleep takes 10 to 20 ms
// there, and code that polls with short sleeps takes as long as it does on
// the device.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vboard/time_source.h"

namespace vboard {

class EventLog;

class Clock final : public TimeSource {
 public:
  enum class Mode { kVirtual, kRealTime };
  enum class Timing { kExact, kDevice };
  // The device kernel's tick (HZ 100).
  static constexpr int64_t kTickNs = 10000000;
  // Where the virtual clocks stand when the machine starts.
  static constexpr int64_t kBootNs = 1000LL * 1000000000;   // CLOCK_MONOTONIC
  static constexpr int64_t kEpochNs = 1790000000LL * 1000000000 + 250000000;  // CLOCK_REALTIME, mid-second

  // Sleeps of the code under test land in the log when one is given.
  explicit Clock(Mode mode = Mode::kVirtual, EventLog* log = nullptr, Timing timing = Timing::kExact);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  Mode mode() const { return mode_; }
  Timing timing() const { return timing_; }
  void set_timing(Timing timing) { timing_ = timing; }
  // Nanoseconds since the clock started.
  int64_t now() const;
  // The real-time clock's start, on the host's CLOCK_MONOTONIC. A client of
  // a board in another process starts its clock where the board's started,
  // so that its device-timing sleeps end on the board's ticks. Only for
  // the real-time clock (std::logic_error otherwise).
  int64_t host_origin() const { return host_start_ns_; }
  void set_origin(int64_t host_monotonic_ns);
  // CLOCK_REALTIME, CLOCK_MONOTONIC and their variants (true, *ts set);
  // false for a clock the machine does not keep, such as CPU time.
  bool get(clockid_t id, timespec* ts) const;
  // What clock id reads when a virtual clock stands at ns (true, *ts set);
  // false for a clock the machine does not keep.
  static bool reading(clockid_t id, int64_t ns, timespec* ts);
  // A sleep of the code under test, logged. The real-time clock may be cut
  // short by a signal: then -EINTR and *left_ns holds the rest.
  int sleep(int64_t ns, int64_t* left_ns = nullptr);
  bool read_clock(clockid_t id, timespec* ts) override { return get(id, ts); }
  int sleep_for(int64_t ns, int64_t* left_ns) override { return sleep(ns, left_ns); }
  int sleep_until_reading(clockid_t, int64_t target, int64_t now) override {
    return sleep_until(this->now() + (target - now));
  }
  // The instant (on now()'s scale) a sleep of ns started now ends at.
  int64_t sleep_end(int64_t ns) const;
  // A sleep until the instant `at` on now()'s scale, as an absolute
  // clock_nanosleep makes it; logged as the sleep from now to there. The
  // real-time clock may be cut short by a signal: then -EINTR.
  int sleep_until(int64_t at);
  // The instant a sleep until `at` started now ends at.
  int64_t sleep_until_end(int64_t at) const;
  // Time passing without the code under test sleeping (a slow device, a
  // test moving the kernel's ticks on): not logged as a sleep.
  void pass(int64_t ns);

  static constexpr int64_t kNever = INT64_MAX;

  // One model's next instant. It runs once per arming, never while the
  // clock is being moved from inside it.
  class Deadline {
   public:
    Deadline(Clock& clock, std::function<void()> due);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Due at ns on the clock. One at or before the present runs at the next
    // move, before the clock goes on.
    void at(int64_t ns);
    // Due when the next move of the clock has ended, with the clock at its
    // end: for a model that must see every move while it waits for a moment
    // to act (a tick pending while interrupts are masked).
    void after_next_move();
    void clear();
    bool armed() const { return when_ != kNever || after_move_; }

   private:
    friend class Clock;
    Clock& clock_;
    const std::function<void()> due_;
    int64_t when_ = kNever;
    bool after_move_ = false;
    bool running_ = false;
  };

  // The real-time loop's side. The earliest instant a deadline is due at
  // (kNever when none is armed, the present for one waiting on the next
  // move).
  int64_t next_deadline() const;
  // Runs every deadline due by now, in time order; how many ran.
  size_t run_due();
  // Calls wake (from whichever thread arms it) when a deadline is armed
  // before `until`, the instant the loop sleeps until; nullptr for none.
  void set_waker(std::function<void()> wake) { waker_ = std::move(wake); }
  void sleeping_until(int64_t until) { sleeping_until_ = until; }
  int64_t asleep_until() const { return sleeping_until_; }

 private:
  // Logs a sleep of ns and sleeps until `end`; *left_ns is what is left of
  // it when a signal cuts it short.
  int sleep_to(int64_t ns, int64_t end, int64_t* left_ns);
  // Moves the virtual clock to `until`, running what falls due on the way.
  size_t move_to(int64_t until);
  // Runs the earliest deadline due by `until`, with the clock at its
  // instant; false when none is.
  bool run_one(int64_t until);
  size_t moved();
  void armed(int64_t ns);

  Mode mode_;
  EventLog* log_;
  Timing timing_;
  int64_t virtual_ns_ = 0;
  int64_t host_start_ns_ = 0;
  std::vector<Deadline*> deadlines_;  // one per model: a handful
  std::function<void()> waker_;
  int64_t sleeping_until_ = kNever;
};

}  // namespace vboard
