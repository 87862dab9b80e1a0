#include "vkernel/time.h"

#include <string>

#include "vboard/clock.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

using vboard::HiddenLock;
namespace tsan = vboard::tsan;

namespace {

// The tick the kernel starts in: jiffies move on the clock's own ticks, the
// ones a device-timing sleep ends on, even when the kernel starts between
// two (a real-time clock has moved on by the time the kernel is built).
int64_t tick_start(int64_t now) { return now - now % Time::kTickNs; }

}  // namespace

Time::Time(Locks& locks, Record& record, Sched& sched, vboard::Clock& clock, unsigned long initial_jiffies)
    : locks_(locks),
      record_(record),
      sched_(sched),
      clock_(clock),
      boot_(initial_jiffies),
      boot_ns_(tick_start(clock.now())),
      jiffies_(initial_jiffies),
      target_(initial_jiffies),
      deadline_(clock, [this] { clock_moved(); }) {}

Time::~Time() { stop_interrupt_thread(); }

unsigned long Time::clock_jiffies() const {
  return boot_ + static_cast<unsigned long>((clock_.now() - boot_ns_) / kTickNs);
}

int64_t Time::tick_ns(unsigned long tick) const { return boot_ns_ + static_cast<int64_t>(tick - boot_) * kTickNs; }

// Outside a catch-up (where a callback sees its own tick) and the
// interrupt thread's steps, every tick the clock passed is taken.
unsigned long Time::jiffies() const {
  if (clock_.mode() == vboard::Clock::Mode::kRealTime) return clock_jiffies();
  HiddenLock hold(locks_.model);
  if (threaded_ || catching_up_ || pending_) return jiffies_;
  return clock_jiffies();
}

size_t Time::pending_timers() const {
  HiddenLock hold(locks_.model);
  return timers_.size();
}

int64_t Time::stamp_ns() {
  if (clock_.mode() == vboard::Clock::Mode::kVirtual &&
      (sched_.cpu().in_timer > 0 || sched_.on_interrupt_thread())) {
    HiddenLock hold(locks_.model);
    return boot_ns_ + static_cast<int64_t>(jiffies_ - boot_) * kTickNs;
  }
  return clock_.now();
}

// --- The clock moving ----------------------------------------------------------

void Time::advance(unsigned long ticks) {
  if (threaded_) {
    post_ticks(ticks);
    settle();
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  if (pending_) {
    take_interrupt();
    rearm();
  }
  forcing_ = true;
  clock_.pass(static_cast<int64_t>(ticks) * kTickNs);
  forcing_ = false;
}

void Time::raise_clock(unsigned long ticks, unsigned n) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  holding_ = true;
  clock_.pass(static_cast<int64_t>(ticks) * kTickNs);
  holding_ = false;
  {
    HiddenLock model(locks_.model);
    jiffies_ = clock_jiffies();
    pending_ = true;
    pending_in_ = n;
  }
  rearm();
}

void Time::land() {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  if (pending_) take_interrupt();
  catch_up();
  rearm();
}

// Single-threaded, the kernel needs the clock at the tick of its earliest
// timer, or the next tick for one already due (it runs there, as a timer
// armed for the present does in the kernel); while a tick waits to land, at
// every move, to land it at the first chance. The interrupt thread takes
// every tick one by one. Callbacks running re-arm it once they are done.
void Time::rearm() {
  if (threaded_ || pending_) {
    deadline_.after_next_move();
    return;
  }
  if (catching_up_) return;
  HiddenLock hold(locks_.model);
  if (timers_.empty()) {
    deadline_.clear();
    return;
  }
  const unsigned long now = clock_.mode() == vboard::Clock::Mode::kVirtual ? clock_jiffies() : jiffies_;
  unsigned long next = timers_[0].t->expires;
  for (const Timer& t : timers_)
    if (time_before(t.t->expires, next)) next = t.t->expires;
  if (!time_after(next, now)) next = now + 1;
  deadline_.at(tick_ns(next));
}

// The tick lands at once, unless the processor is in a module's call or
// masked: then it waits, as a pending interrupt, for that code's next call
// made with interrupts enabled. advance() makes it land regardless.
void Time::clock_moved() {
  if (threaded_) {
    {
      HiddenLock hold(locks_.model);
      const unsigned long target = clock_jiffies();
      owed_ += target - target_;
      target_ = target;
      locks_.changed.notify_all();
    }
    rearm();
    return;
  }
  if (holding_) return;  // raise_clock arms it once the clock stands
  if (catching_up_) return;  // a move from a callback: the loop below sees it
  const Sched::Cpu& c = sched_.cpu();
  if (!forcing_ && (sched_.in_process() || !c.irqs_enabled || c.in_timer > 0)) {
    {
      HiddenLock hold(locks_.model);
      jiffies_ = clock_jiffies();
      pending_ = true;
      if (pending_in_ == 0) pending_in_ = 1;
    }
    rearm();
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);  // as land() does, for the real-time loop
  if (pending_) take_interrupt();
  catch_up();
  rearm();
}

// Takes the ticks the clock has passed in order: a callback sees jiffies at
// its own tick, and one that re-arms itself runs once a tick. Ticks with no
// timer due are passed over, as nothing would run there.
void Time::catch_up() {
  catching_up_ = true;
  HiddenLock hold(locks_.model);
  for (;;) {
    const unsigned long target = clock_jiffies();
    if (!time_before(jiffies_, target)) break;
    unsigned long next = target;
    for (const Timer& t : timers_)
      if (time_before(t.t->expires, next)) next = t.t->expires;
    jiffies_ = time_after(next, jiffies_) ? next : jiffies_ + 1;
    run_due_timers(hold);
  }
  hold.unlock();
  catching_up_ = false;
}

void Time::take_point() {
  if (threaded_) return;
  const Sched::Cpu& c = sched_.cpu();
  if (!c.irqs_enabled || c.in_timer > 0) return;
  if (pending_) {
    if (pending_in_ > 0 && --pending_in_ == 0) {
      take_interrupt();
      rearm();
    }
    return;
  }
  if (clock_.mode() == vboard::Clock::Mode::kRealTime && !catching_up_) {
    catch_up();
    rearm();
  }
}

void Time::take_interrupt() {
  pending_ = false;
  pending_in_ = 0;
  if (interrupt_hook_) {
    std::function<void()> fn = std::move(interrupt_hook_);
    interrupt_hook_ = nullptr;
    fn();
  }
  HiddenLock hold(locks_.model);
  run_due_timers(hold);
}

// Timers added while these run wait for the next tick, as in the kernel.
// The lock is let go while a callback runs.
void Time::run_due_timers(HiddenLock& hold) {
  const uint64_t horizon = next_seq_;
  for (;;) {
    size_t best = timers_.size();
    for (size_t i = 0; i < timers_.size(); ++i) {
      const Timer& c = timers_[i];
      if (c.seq >= horizon || !time_after_eq(jiffies_, c.t->expires)) continue;
      if (best == timers_.size() || time_before(c.t->expires, timers_[best].t->expires) ||
          (c.t->expires == timers_[best].t->expires && c.seq < timers_[best].seq))
        best = i;
    }
    if (best == timers_.size()) return;
    timer_list* t = timers_[best].t;
    drop_timer(best);
    running_ = t;
    void (*fn)(unsigned long) = t->function;
    const unsigned long data = t->data;
    hold.unlock();
    // What the arming code did happens before the callback runs.
    tsan::acquire(t);
    sched_.call_timer(fn, data);
    tsan::release(t);
    hold.lock();
    running_ = nullptr;
    // Only the threaded mode waits for a callback to end.
    if (threaded_) locks_.changed.notify_all();
  }
}

// --- The threaded mode ---------------------------------------------------------

void Time::start_interrupt_thread() {
  if (threaded_) return;
  {
    HiddenLock hold(locks_.model);
    stopping_ = false;
    owed_ = 0;
    target_ = clock_jiffies();
    jiffies_ = target_;
  }
  threaded_ = true;
  rearm();
  irq_thread_ = std::thread([this] { irq_thread_main(); });
}

void Time::stop_interrupt_thread() {
  if (!threaded_) return;
  {
    HiddenLock hold(locks_.model);
    stopping_ = true;
    locks_.changed.notify_all();
  }
  irq_thread_.join();
  threaded_ = false;
  rearm();
}

// Only the thread that moves the clock arms its deadline: the interrupt
// thread's callbacks leave it to the next move.
void Time::timers_changed() {
  if (!threaded_) rearm();
}

void Time::post_ticks(unsigned long ticks) { clock_.pass(static_cast<int64_t>(ticks) * kTickNs); }

void Time::settle() {
  HiddenLock hold(locks_.model);
  while (threaded_ && owed_ > 0) hold.wait(locks_.changed);
}

void Time::irq_thread_main() {
  sched_.become_interrupt_thread();
  for (;;) {
    HiddenLock hold(locks_.model);
    while (!stopping_ && owed_ == 0) hold.wait(locks_.changed);
    if (owed_ == 0) break;  // stopping, with every tick taken
    ++jiffies_;
    run_due_timers(hold);
    --owed_;
    locks_.changed.notify_all();
  }
  sched_.leave_interrupt_thread();
}

// --- Timers ----------------------------------------------------------------------

bool Time::timer_ready(const timer_list* t, const char* what) {
  if (t->magic == TIMER_MAGIC) return true;
  record_.misuse(std::string(what) + " on a timer that init_timer never set up");
  return false;
}

bool Time::pending_here(const timer_list* t, size_t* index) const {
  for (size_t i = 0; i < timers_.size(); ++i)
    if (timers_[i].t == t) {
      if (index != nullptr) *index = i;
      return true;
    }
  return false;
}

void Time::drop_timer(size_t index) {
  timers_[index].t->base = nullptr;
  timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Time::queue(timer_list* t) {
  t->base = this;
  timers_.push_back(Timer{t, next_seq_++});
}

void Time::init_timer(timer_list* t) {
  HiddenLock hold(locks_.model);
  size_t i;
  if (pending_here(t, &i)) {
    record_.misuse("init_timer on a pending timer");
    drop_timer(i);
    timers_changed();
  }
  t->entry.next = t->entry.prev = nullptr;
  t->base = nullptr;
  t->magic = TIMER_MAGIC;
}

void Time::add_timer(timer_list* t) {
  tsan::release(t);
  HiddenLock hold(locks_.model);
  if (!timer_ready(t, "add_timer")) return;
  if (pending_here(t, nullptr)) {
    record_.misuse("add_timer on a pending timer");
    return;
  }
  if (t->function == nullptr) record_.misuse("add_timer without a function");
  queue(t);
  timers_changed();
}

int Time::mod_timer(timer_list* t, unsigned long expires) {
  tsan::release(t);
  HiddenLock hold(locks_.model);
  if (!timer_ready(t, "mod_timer")) return 0;
  size_t i;
  const bool was = pending_here(t, &i);
  if (was) drop_timer(i);
  t->expires = expires;
  queue(t);
  timers_changed();
  return was ? 1 : 0;
}

int Time::del_timer(timer_list* t) {
  HiddenLock hold(locks_.model);
  if (!timer_ready(t, "del_timer")) return 0;
  size_t i;
  if (!pending_here(t, &i)) return 0;
  drop_timer(i);
  timers_changed();
  return 1;
}

// In the single-threaded mode a callback in progress cannot be interrupted
// by the caller, so this is del_timer. With the interrupt thread it waits
// for the callback to finish and deletes what the callback re-armed.
int Time::del_timer_sync(timer_list* t) {
  const Sched::Cpu& c = sched_.cpu();
  // Waiting for a callback that may want the lock or the mask the caller
  // holds would never end on a second processor.
  const bool may_wait = c.in_timer == 0 && c.spins == 0 && c.irqs_enabled;
  HiddenLock hold(locks_.model);
  if (!timer_ready(t, "del_timer_sync")) return 0;
  if (!may_wait)
    record_.misuse(c.in_timer > 0 ? "del_timer_sync in a timer callback"
                             : "del_timer_sync holding a spinlock or with interrupts masked");
  int was = 0;
  for (;;) {
    size_t i;
    if (pending_here(t, &i)) {
      drop_timer(i);
      timers_changed();
      was = 1;
    }
    if (!threaded_ || !may_wait || running_ != t) break;
    hold.wait(locks_.changed);
  }
  hold.unlock();
  tsan::acquire(t);
  return was;
}

void Time::forget_within(uintptr_t begin, uintptr_t end) {
  HiddenLock hold(locks_.model);
  for (size_t i = 0; i < timers_.size();) {
    auto at = reinterpret_cast<uintptr_t>(timers_[i].t);
    if (at >= begin && at < end) {
      record_.misuse("kfree of a block holding a pending timer");
      timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
      timers_changed();
    } else {
      ++i;
    }
  }
}

}  // namespace vkernel
