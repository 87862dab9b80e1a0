#include <errno.h>

#include <algorithm>
#include <stdexcept>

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

// The tick at or before ns (ticks are counted from the clock's start,
// which may lie ahead of a real-time client's first reading).
int64_t tick_at_or_before(int64_t ns) {
  const int64_t q = ns / Clock::kTickNs;
  return ns % Clock::kTickNs < 0 ? q - 1 : q;
}

// The instant of tick n, or kNever past what the clock can count.
int64_t tick_ns(int64_t n) { return n > Clock::kNever / Clock::kTickNs ? Clock::kNever : n * Clock::kTickNs; }

int64_t later(int64_t ns, int64_t by) { return by > 0 && ns > Clock::kNever - by ? Clock::kNever : ns + by; }

}  // namespace

Clock::Clock(Mode mode, EventLog* log, Timing timing) : mode_(mode), log_(log), timing_(timing) {
  if (mode_ == Mode::kRealTime) host_start_ns_ = host_ns(CLOCK_MONOTONIC);
}

void Clock::set_origin(int64_t host_monotonic_ns) {
  if (mode_ != Mode::kRealTime) throw std::logic_error("Clock::set_origin: the clock is virtual");
  host_start_ns_ = host_monotonic_ns;
}

int64_t Clock::now() const {
  return mode_ == Mode::kVirtual ? virtual_ns_ : host_ns(CLOCK_MONOTONIC) - host_start_ns_;
}

bool Clock::get(clockid_t id, timespec* ts) const {
  if (mode_ == Mode::kVirtual) return reading(id, virtual_ns_, ts);
  return (is_wall(id) || is_monotonic(id)) && real::clock_gettime(id, ts) == 0;
}

bool Clock::reading(clockid_t id, int64_t ns, timespec* ts) {
  if (!is_wall(id) && !is_monotonic(id)) return false;
  *ts = timespec_of((is_wall(id) ? kEpochNs : kBootNs) + ns);
  return true;
}

int Clock::sleep(int64_t ns, int64_t* left_ns) {
  if (ns < 0) ns = 0;
  return sleep_to(ns, sleep_end(ns), left_ns);
}

// The device's kernel turns the request into whole ticks, rounded up, and
// adds one for the tick already under way: a sleep ends on the tick its
// jiffies reach the tick it started in plus that count. A sleep of 0 is
// not rounded to nothing; it waits for the next tick.
int64_t Clock::sleep_end(int64_t ns) const {
  const int64_t t = now();
  if (ns < 0) ns = 0;
  if (timing_ == Timing::kExact) return later(t, ns);
  const int64_t ticks = ns == 0 ? 0 : (ns - 1) / kTickNs + 1;
  return tick_ns(later(tick_at_or_before(t), later(ticks, 1)));
}

int Clock::sleep_until(int64_t at) {
  const int64_t t = now();
  return sleep_to(at > t ? at - t : 0, sleep_until_end(at), nullptr);
}

// Absolute, the device's kernel measures the time left from the last tick
// (its wall clock moves on ticks only), so the count of ticks it rounds up
// to reaches the first tick at or after the target, and it adds one as for
// a relative sleep. A target already behind the last tick counts as none
// left: the sleep still waits for the next tick, as a sleep of 0 does.
int64_t Clock::sleep_until_end(int64_t at) const {
  const int64_t t = now();
  if (timing_ == Timing::kExact) return std::max(at, t);
  const int64_t last = tick_at_or_before(t);
  const int64_t first = at <= tick_ns(last) ? last : tick_at_or_before(at - 1) + 1;
  return tick_ns(later(first, 1));
}

int Clock::sleep_to(int64_t ns, int64_t end, int64_t* left_ns) {
  if (left_ns) *left_ns = 0;
  if (log_) log_->add(now(), Sleep{ns});
  int r = 0;
  if (mode_ == Mode::kRealTime) {
    const timespec until = timespec_of(later(host_start_ns_, end));
    const int err = real::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (err != 0) {
      r = -err;
      if (left_ns) *left_ns = std::max<int64_t>(end - now(), 0);
    }
  }
  move_to(mode_ == Mode::kVirtual ? end : now());
  return r;
}

void Clock::pass(int64_t ns) {
  if (ns <= 0) return;
  const int64_t until = now() + ns;
  if (mode_ == Mode::kRealTime) {
    // A signal may cut it short; the device is slow all the same.
    for (int64_t left = ns; left > 0; left = until - now()) {
      const timespec t = timespec_of(left);
      real::nanosleep(&t, nullptr);
    }
  }
  move_to(until);
}

size_t Clock::move_to(int64_t until) {
  size_t ran = 0;
  while (run_one(until)) ++ran;
  if (mode_ == Mode::kVirtual && virtual_ns_ < until) virtual_ns_ = until;
  return ran + moved();
}

bool Clock::run_one(int64_t until) {
  Deadline* next = nullptr;
  for (Deadline* d : deadlines_)
    if (!d->running_ && d->when_ <= until && (!next || d->when_ < next->when_)) next = d;
  if (!next) return false;
  // Never back: one armed in the past runs at the present.
  if (mode_ == Mode::kVirtual && virtual_ns_ < next->when_) virtual_ns_ = next->when_;
  next->when_ = kNever;
  next->running_ = true;
  next->due_();
  next->running_ = false;
  return true;
}

// Those armed while these run wait for the move after this one.
size_t Clock::moved() {
  std::vector<Deadline*> after;
  for (Deadline* d : deadlines_)
    if (d->after_move_ && !d->running_) after.push_back(d);
  for (Deadline* d : after) d->after_move_ = false;
  for (Deadline* d : after) {
    // One may have gone with an earlier one's callback.
    if (std::find(deadlines_.begin(), deadlines_.end(), d) == deadlines_.end()) continue;
    d->running_ = true;
    d->due_();
    d->running_ = false;
  }
  return after.size();
}

int64_t Clock::next_deadline() const {
  int64_t next = kNever;
  for (const Deadline* d : deadlines_) next = std::min(next, d->after_move_ ? now() : d->when_);
  return next;
}

size_t Clock::run_due() { return move_to(now()); }

void Clock::armed(int64_t ns) {
  if (!waker_ || ns >= sleeping_until_) return;
  sleeping_until_ = ns;
  waker_();
}

Clock::Deadline::Deadline(Clock& clock, std::function<void()> due) : clock_(clock), due_(std::move(due)) {
  clock_.deadlines_.push_back(this);
}

Clock::Deadline::~Deadline() {
  auto& all = clock_.deadlines_;
  all.erase(std::find(all.begin(), all.end(), this));
}

void Clock::Deadline::at(int64_t ns) {
  when_ = ns;
  after_move_ = false;
  clock_.armed(ns);
}

void Clock::Deadline::after_next_move() {
  when_ = kNever;
  after_move_ = true;
  clock_.armed(clock_.now());
}

void Clock::Deadline::clear() {
  when_ = kNever;
  after_move_ = false;
}

}  // namespace vboard
