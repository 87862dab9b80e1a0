#include <errno.h>

#include "vboard/clock.h"

#include "vboard/event.h"
#include "vboard/real.h"
#include "vboard/nanoseconds.h"

namespace vboard {

namespace {

timespec timespec_of(int64_t ns) {
  timespec t{};
  set_ns(&t, ns);
  return t;
}

int64_t host_ns(clockid_t id) {
  timespec t{};
  real::clock_gettime(id, &t);
  return ns_of(t);
}

bool is_wall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

bool is_monotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME;
}

}  // namespace

Clock::Clock(Mode mode, EventLog* log) : mode_(mode), log_(log) {
  if (mode_ == Mode::kRealTime) host_start_ns_ = host_ns(CLOCK_MONOTONIC);
}

int64_t Clock::now() const {
  return mode_ == Mode::kVirtual ? virtual_ns_ : host_ns(CLOCK_MONOTONIC) - host_start_ns_;
}

bool Clock::get(clockid_t id, timespec* ts) const {
  if (!is_wall(id) && !is_monotonic(id)) return false;
  if (mode_ == Mode::kRealTime) return real::clock_gettime(id, ts) == 0;
  *ts = timespec_of((is_wall(id) ? kEpochNs : kBootNs) + virtual_ns_);
  return true;
}

int Clock::sleep(int64_t ns, int64_t* left_ns) {
  if (left_ns) *left_ns = 0;
  if (ns < 0) ns = 0;
  int r = 0;
  if (log_) log_->add(now(), Sleep{ns});
  if (mode_ == Mode::kVirtual) {
    virtual_ns_ += ns;
  } else {
    const timespec t = timespec_of(ns);
    timespec left{};
    if (real::nanosleep(&t, &left) != 0) {
      r = -errno;
      if (left_ns) *left_ns = ns_of(left);
    }
  }
  moved();
  return r;
}

void Clock::pass(int64_t ns) {
  if (ns <= 0) return;
  if (mode_ == Mode::kVirtual) {
    virtual_ns_ += ns;
  } else {
    // A signal may cut it short; the device is slow all the same.
    const int64_t until = now() + ns;
    for (int64_t left = ns; left > 0; left = until - now()) {
      const timespec t = timespec_of(left);
      real::nanosleep(&t, nullptr);
    }
  }
  moved();
}

int Clock::listen(std::function<void()> f) {
  listeners_[next_listener_] = std::move(f);
  return next_listener_++;
}

void Clock::unlisten(int id) { listeners_.erase(id); }

void Clock::moved() {
  for (auto& l : listeners_) l.second();
}

}  // namespace vboard
