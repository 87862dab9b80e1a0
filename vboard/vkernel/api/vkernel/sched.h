// The one processor and the processes on it: interrupt masking, spinlocks,
// semaphores, and calls that may sleep. A user call (or a module's init or
// exit) runs as a process of its own; one that runs while another sleeps is
// nested in it. In the threaded mode a second processor, the model's
// interrupt thread, has its own state, and masking is one lock both honour.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "asm/semaphore.h"
#include "linux/spinlock.h"
#include "vkernel/record.h"

namespace vkernel {

// The timer interrupt as masking meets it: whether a second processor takes
// it (masking is then a lock both sides honour), and where a pending tick
// lands once the code unmasks.
class TimerInterrupt {
 public:
  virtual bool threaded() const = 0;
  virtual void interruptible_point() = 0;

 protected:
  ~TimerInterrupt() = default;
};

class Sched {
 public:
  Sched(Locks& locks, Record& record) : locks_(locks), record_(record) {}
  Sched(const Sched&) = delete;
  Sched& operator=(const Sched&) = delete;

  // --- For tests.
  // Process context's interrupt state.
  bool irqs_enabled() const { return cpu_.irqs_enabled; }
  // Runs fn once, at the nth call from now that may sleep (kmalloc with
  // GFP_KERNEL, a user copy, down): what another process could do while
  // this one sleeps. 1 = the next.
  void at_next_sleep(std::function<void()> fn, unsigned nth = 1);
  // Calls that may sleep, made where sleeping is allowed, since construction.
  size_t sleeps() const { return sleeps_; }
  // down_interruptible calls that found the semaphore held by a process this
  // one interrupted: the model cannot let the holder run first, so the
  // waiter gets -EINTR as if a signal had woken it.
  size_t interrupted_waits() const { return interrupted_waits_; }

  // --- The kernel's side.
  // One processor's state as the code running on it sees it.
  struct Cpu {
    bool irqs_enabled = true;
    int in_timer = 0;
    int spins = 0;            // spinlocks held
    unsigned mask_depth = 0;  // threaded mode: nested saves holding the mask lock
  };
  // The calling thread's processor. Every kernel call asks, so the answer
  // is the thread's own rather than a lookup of its id.
  Cpu& cpu() { return interrupt_thread_of_ == this ? irq_cpu_ : cpu_; }
  bool on_interrupt_thread() const { return interrupt_thread_of_ == this; }
  // Whether a user call, or a module's init or exit, is under way.
  bool in_process() const { return pid_ != 0; }
  // The timer interrupt, once there is one (none: no second processor, and
  // unmasking lands nothing).
  void attach(TimerInterrupt* irq) { irq_ = irq; }
  // The interrupt thread calls these when it starts and stops.
  void become_interrupt_thread();
  void leave_interrupt_thread();

  // Scope of a user call, or of module init or exit: on leaving it the
  // processor must be unmasked, no spinlock or semaphore held.
  class Process {
   public:
    Process(Sched& s, const char* what);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

   private:
    Sched& s_;
    const char* what_;
    int outer_;
  };

  // A timer callback, run masked on the calling processor; it must leave the
  // processor as it found it.
  void call_timer(void (*fn)(unsigned long), unsigned long data);
  // Something that may sleep: misuse masked, under a spinlock or in a timer
  // callback; otherwise another process may run meanwhile.
  void might_sleep(const char* what);

  unsigned long irq_save();
  void irq_restore(unsigned long flags);
  void irq_disable();
  void irq_enable();
  bool irqs_masked() { return !cpu().irqs_enabled; }
  void spin_lock(spinlock_t* lock);
  void spin_unlock(spinlock_t* lock);
  void down(semaphore* sem);
  int down_interruptible(semaphore* sem);
  int down_trylock(semaphore* sem);
  void up(semaphore* sem);

 private:
  int context_id(const Cpu& c) const;
  void check_unmasked(const char* after);
  void mask(Cpu& c);
  void unmask(Cpu& c, const char* what);
  void drop_mask(Cpu& c);
  bool sem_ready(const semaphore* sem, const char* what);
  int sem_take(semaphore* sem, const char* what, bool waits);

  bool threaded() const { return irq_ != nullptr && irq_->threaded(); }
  void unmasked() {
    if (irq_ != nullptr) irq_->interruptible_point();
  }

  Locks& locks_;
  Record& record_;
  TimerInterrupt* irq_ = nullptr;
  Cpu cpu_;      // process context
  Cpu irq_cpu_;  // the interrupt thread
  static inline thread_local const Sched* interrupt_thread_of_ = nullptr;
  // The processor's interrupt mask in the threaded mode.
  std::mutex irq_mutex_;

  int pid_ = 0;
  int next_pid_ = 0;
  std::vector<std::pair<const semaphore*, int>> sem_held_;
  size_t interrupted_waits_ = 0;
  std::function<void()> sleeper_;
  unsigned sleep_in_ = 0;
  size_t sleeps_ = 0;
};

}  // namespace vkernel
