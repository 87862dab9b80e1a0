// Jiffies, timers and the timer interrupt, on the machine's clock.
//
// jiffies is the boot value plus the 10 ms ticks (HZ 100) the clock has
// passed since the kernel started. The kernel keeps one deadline on the
// clock, at the tick of its next due timer: whoever moves the clock past it
// (advance here, the code under test sleeping, another model passing time)
// makes the tick land: due timers run at their due ticks, in order, on the
// thread that moved it, or, when that happens inside a module's call or
// with interrupts masked, at the next kernel call made with interrupts
// enabled. Ticks with nothing due cost nothing. On the real-time clock
// jiffies follow the host, and due timers run when the machine's loop
// reaches their deadline, at the next kernel call made with interrupts
// enabled, or when the clock is moved.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "linux/timer.h"
#include "vkernel/record.h"
#include "vkernel/sched.h"

#include "vboard/clock.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

class Time final : public TimerInterrupt {
 public:
  static constexpr int64_t kTickNs = 1000000000 / HZ;
  static_assert(kTickNs == vboard::Clock::kTickNs, "a device-timing sleep ends on the kernel's ticks");

  // The timer callbacks run on sched's processors; the clock outlives this.
  Time(Locks& locks, Record& record, Sched& sched, vboard::Clock& clock, unsigned long initial_jiffies);
  ~Time();
  Time(const Time&) = delete;
  Time& operator=(const Time&) = delete;

  // --- For tests and the machine.
  unsigned long jiffies() const;
  unsigned long boot_jiffies() const { return boot_; }
  // Moves the clock tick by tick, running the timers that fall due. In the
  // threaded mode the interrupt thread runs them and this waits until it has.
  void advance(unsigned long ticks);
  // Moves the clock without taking the tick: the timers that fall due wait,
  // as a pending interrupt, for the nth kernel call a module makes with
  // interrupts enabled (1 = the next), unmasking included. n = 0 leaves them
  // for the next move of the clock.
  void raise_clock(unsigned long ticks, unsigned n);
  // Lands the ticks the clock has passed and runs what fell due: on the
  // real-time clock, what the timer interrupt does for a machine nobody
  // calls into.
  void land();
  bool interrupt_pending() const { return pending_; }
  // Runs fn once, when the next pending interrupt is taken and before its
  // timers run: what the interrupted code had done by then.
  void at_interrupt(std::function<void()> fn) { interrupt_hook_ = std::move(fn); }
  size_t pending_timers() const;

  // --- Threaded mode: the timer on a second processor. A thread of the
  // model's own stands in for it and runs the callbacks while the test's
  // thread goes on with process context. Masking (local_irq_save, and so
  // spin_lock_irqsave) is one lock both sides honour. Neither the model's own
  // locking nor the hand-over of ticks orders anything for ThreadSanitizer,
  // so a module's access to data the timer shares that is not under that
  // lock is reported as a race; for the same reason a test reads what a
  // callback wrote only after stop_interrupt_thread. Pending interrupts
  // (raise_clock) belong to the single-threaded mode.
  void start_interrupt_thread();
  void stop_interrupt_thread();  // also done by the destructor
  bool threaded() const override { return threaded_.load(); }
  // Moves the clock and hands its ticks to the interrupt thread; returns at
  // once.
  void post_ticks(unsigned long ticks);
  // Waits until the interrupt thread has taken every tick the clock passed.
  void settle();

  // --- The kernel's side.
  // Every kernel call a module makes offers the pending tick a place to
  // land: this is what catches shared data touched without holding the
  // scan off. On the virtual clock a tick only waits here when it is
  // pending: the common case stays in the caller.
  void interruptible_point() override {
    if (pending_ || clock_.mode() != vboard::Clock::Mode::kVirtual) take_point();
  }
  // When the caller's event happened: the clock, or inside a callback the
  // instant of the tick it runs for.
  int64_t stamp_ns();
  void init_timer(timer_list* t);
  void add_timer(timer_list* t);
  int mod_timer(timer_list* t, unsigned long expires);
  int del_timer(timer_list* t);
  int del_timer_sync(timer_list* t);
  // Memory in [begin, end) is being freed: pending timers inside it are
  // misuse, and are dropped.
  void forget_within(uintptr_t begin, uintptr_t end);

 private:
  struct Timer {
    timer_list* t;
    uint64_t seq;
  };

  unsigned long clock_jiffies() const;
  // The deadline's callback: the clock reached the next due tick, or moved
  // while a tick waits to land.
  void clock_moved();
  // Puts the deadline where the kernel next needs the clock.
  void rearm();
  void timers_changed();  // with the model's lock held
  int64_t tick_ns(unsigned long tick) const;
  void take_point();
  void catch_up();
  void take_interrupt();
  void run_due_timers(vboard::HiddenLock& hold);  // hold is the model's lock, held
  void irq_thread_main();
  bool timer_ready(const timer_list* t, const char* what);
  bool pending_here(const timer_list* t, size_t* index) const;
  void drop_timer(size_t index);
  void queue(timer_list* t);

  Locks& locks_;
  Record& record_;
  Sched& sched_;
  vboard::Clock& clock_;
  const unsigned long boot_;
  const int64_t boot_ns_;  // the clock's tick the kernel started in
  // The tick the kernel has taken (under the model's lock: it is read from
  // both processors, and must order nothing between them). Ticks with
  // nothing due are taken when the next one that has is, so outside a
  // catch-up jiffies are the clock's. In the threaded mode the clock's
  // ticks wait in owed_ for the interrupt thread.
  unsigned long jiffies_;
  unsigned long target_;
  unsigned long owed_ = 0;
  bool holding_ = false;  // raise_clock is moving the clock
  bool forcing_ = false;  // advance is
  bool catching_up_ = false;
  bool pending_ = false;
  unsigned pending_in_ = 0;
  std::function<void()> interrupt_hook_;
  uint64_t next_seq_ = 0;
  std::vector<Timer> timers_;
  const timer_list* running_ = nullptr;  // the callback the interrupt thread is in

  std::atomic<bool> threaded_{false};
  std::thread irq_thread_;
  bool stopping_ = false;
  // Last: it calls back into everything above.
  vboard::Clock::Deadline deadline_;
};

}  // namespace vkernel
