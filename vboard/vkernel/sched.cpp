#include "vkernel/sched.h"

#include <algorithm>
#include <string>
#include <thread>

#include "linux/errno.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

using vboard::HiddenLock;
namespace tsan = vboard::tsan;

void Sched::at_next_sleep(std::function<void()> fn, unsigned nth) {
  HiddenLock hold(locks_.model);
  sleeper_ = std::move(fn);
  sleep_in_ = nth;
}

void Sched::become_interrupt_thread() {
  irq_cpu_ = Cpu{};
  irq_cpu_.irqs_enabled = false;
  interrupt_thread_of_ = this;
}

void Sched::leave_interrupt_thread() { interrupt_thread_of_ = nullptr; }

// Who holds a spinlock: process context, or a timer callback (which in the
// single-threaded mode runs nested on the process's stack).
int Sched::context_id(const Cpu& c) const {
  return &c == &irq_cpu_ || c.in_timer > 0 ? 2 : 1;
}

// Gives back the masking lock of the threaded mode, however deep the saves
// that took it were.
void Sched::drop_mask(Cpu& c) {
  if (c.mask_depth == 0) return;
  c.mask_depth = 0;
  irq_mutex_.unlock();
}

// Code that returns to its caller must not leave the processor masked or
// hold a spinlock.
void Sched::check_unmasked(const char* after) {
  Cpu& c = cpu();
  if (c.spins > 0) {
    record_.misuse(std::string("a spinlock left held after ") + after);
    c.spins = 0;
  }
  if (!c.irqs_enabled) {
    record_.misuse(std::string("interrupts left masked after ") + after);
    c.irqs_enabled = true;
  }
  drop_mask(c);
}

Sched::Process::Process(Sched& s, const char* what) : s_(s), what_(what), outer_(s.pid_) { s_.pid_ = ++s_.next_pid_; }

// A process must give back its semaphores.
Sched::Process::~Process() {
  s_.check_unmasked(what_);
  {
    HiddenLock hold(s_.locks_.model);
    auto& held = s_.sem_held_;
    const int me = s_.pid_;
    const auto mine = [me](const std::pair<const semaphore*, int>& h) { return h.second == me; };
    if (std::any_of(held.begin(), held.end(), mine))
      s_.record_.misuse(std::string("a semaphore left held after ") + what_);
    held.erase(std::remove_if(held.begin(), held.end(), mine), held.end());
  }
  s_.pid_ = outer_;
}

void Sched::call_timer(void (*fn)(unsigned long), unsigned long data) {
  Cpu& c = cpu();
  const bool was_enabled = c.irqs_enabled;
  const int was_spins = c.spins;
  c.irqs_enabled = false;
  ++c.in_timer;
  fn(data);
  --c.in_timer;
  if (c.irqs_enabled) record_.misuse("timer callback returned with interrupts enabled");
  if (c.spins != was_spins) {
    record_.misuse("timer callback returned holding a spinlock");
    c.spins = was_spins;
  }
  if (&c == &irq_cpu_ && c.mask_depth > 0) {
    record_.misuse("timer callback returned with its own local_irq_save unrestored");
    drop_mask(c);
  }
  c.irqs_enabled = was_enabled;
}

void Sched::might_sleep(const char* what) {
  const Cpu& c = cpu();
  const char* why = c.in_timer > 0     ? "in a timer callback"
                    : c.spins > 0      ? "holding a spinlock"
                    : !c.irqs_enabled ? "with interrupts masked"
                                       : nullptr;
  if (why != nullptr) {
    record_.misuse(std::string(what) + " may sleep but was called " + why);
    return;
  }
  std::function<void()> fn;
  {
    HiddenLock hold(locks_.model);
    ++sleeps_;
    if (sleeper_ && sleep_in_ > 0 && --sleep_in_ == 0) {
      fn = std::move(sleeper_);
      sleeper_ = nullptr;
    }
  }
  if (fn) {
    Process other(*this, "another process");
    fn();
  }
}

// In the threaded mode masking is the lock irq_mutex_, taken by the
// outermost save and given back by the matching restore.
void Sched::mask(Cpu& c) {
  if (threaded() && c.mask_depth++ == 0) irq_mutex_.lock();
}

void Sched::unmask(Cpu& c, const char* what) {
  if (!threaded()) return;
  if (c.mask_depth == 0) {
    record_.misuse(std::string(what) + " without local_irq_save");
    return;
  }
  if (--c.mask_depth == 0) irq_mutex_.unlock();
}

unsigned long Sched::irq_save() {
  Cpu& c = cpu();
  mask(c);
  const unsigned long flags = c.irqs_enabled ? 1UL : 0UL;
  c.irqs_enabled = false;
  return flags;
}

void Sched::irq_restore(unsigned long flags) {
  Cpu& c = cpu();
  if (flags > 1) record_.misuse("local_irq_restore with flags local_irq_save did not give");
  c.irqs_enabled = (flags & 1UL) != 0;
  unmask(c, "local_irq_restore");
  unmasked();  // a pending tick is taken as soon as it is unmasked
}

void Sched::irq_disable() {
  Cpu& c = cpu();
  if (c.irqs_enabled || c.mask_depth == 0) mask(c);
  c.irqs_enabled = false;
}

void Sched::irq_enable() {
  Cpu& c = cpu();
  if (c.in_timer > 0) record_.misuse("local_irq_enable inside a timer callback");
  c.irqs_enabled = true;
  drop_mask(c);
  unmasked();
}

// One processor: a lock that is taken is held by the interrupted code, so
// waiting for it would never end. With the interrupt thread (a second
// processor) the other side does let go, and the lock orders for
// ThreadSanitizer what it guards.
void Sched::spin_lock(spinlock_t* lock) {
  Cpu& c = cpu();
  const int me = context_id(c);
  HiddenLock hold(locks_.model);
  if (lock->magic != __VK_SPINLOCK_MAGIC) {
    record_.misuse("spin_lock on a lock spin_lock_init never set up");
    return;
  }
  while (lock->owner != 0) {
    if (lock->owner == me || !threaded()) {
      record_.misuse(lock->owner == me ? "spin_lock on a lock this context already holds: deadlock"
                                       : "spin_lock in a timer callback on a lock the interrupted code holds: "
                                         "deadlock (take it with spin_lock_irqsave)");
      return;
    }
    hold.unlock();
    std::this_thread::yield();
    hold.lock();
  }
  lock->owner = me;
  ++c.spins;
  hold.unlock();
  tsan::acquire(lock);
}

void Sched::spin_unlock(spinlock_t* lock) {
  Cpu& c = cpu();
  const int me = context_id(c);
  tsan::release(lock);
  HiddenLock hold(locks_.model);
  if (lock->owner != me) {
    record_.misuse(lock->owner == 0 ? "spin_unlock of a lock nobody holds"
                                    : "spin_unlock of a lock another context holds");
    return;
  }
  lock->owner = 0;
  --c.spins;
}

bool Sched::sem_ready(const semaphore* sem, const char* what) {
  if (sem->magic == __VK_SEMAPHORE_MAGIC) return true;
  record_.misuse(std::string(what) + " on a semaphore sema_init never set up");
  return false;
}

// 0 when taken, 1 when the holder is a process this one interrupted (it
// cannot run before the waiter gives up), -1 on misuse.
int Sched::sem_take(semaphore* sem, const char* what, bool waits) {
  HiddenLock hold(locks_.model);
  if (!sem_ready(sem, what)) return -1;
  if (sem->count > 0) {
    --sem->count;
    sem_held_.emplace_back(sem, pid_);
    return 0;
  }
  for (const auto& h : sem_held_)
    if (waits && h.first == sem && h.second == pid_) {
      record_.misuse(std::string(what) + " on a semaphore this process holds: deadlock");
      return -1;
    }
  return 1;
}

void Sched::down(semaphore* sem) {
  might_sleep("down");
  if (sem_take(sem, "down", true) == 1)
    record_.misuse("down waits for a process it interrupted, which the model cannot run first "
                   "(use down_interruptible)");
}

int Sched::down_interruptible(semaphore* sem) {
  might_sleep("down_interruptible");
  if (sem_take(sem, "down_interruptible", true) != 1) return 0;
  HiddenLock hold(locks_.model);
  ++interrupted_waits_;
  return -EINTR;
}

int Sched::down_trylock(semaphore* sem) { return sem_take(sem, "down_trylock", false) == 0 ? 0 : 1; }

void Sched::up(semaphore* sem) {
  HiddenLock hold(locks_.model);
  if (!sem_ready(sem, "up")) return;
  if (sem->count >= sem->limit) {
    record_.misuse("up on a semaphore nobody holds");
    return;
  }
  ++sem->count;
  auto it = std::find(sem_held_.begin(), sem_held_.end(), std::make_pair(static_cast<const semaphore*>(sem), pid_));
  if (it == sem_held_.end())
    it = std::find_if(sem_held_.begin(), sem_held_.end(),
                      [sem](const std::pair<const semaphore*, int>& h) { return h.first == sem; });
  if (it != sem_held_.end()) sem_held_.erase(it);
}

}  // namespace vkernel
