// The kernel the modules run on: virtual jiffies at HZ 100, timers, one
// processor's interrupt masking, spinlocks and semaphores, kmalloc, printk,
// the character-device table, checked user copies, delays, port I/O onto a
// bus and the input layer.
//
// The modules reach it through the C entry points declared in our
// linux/*.h and asm/*.h; those act on the current kernel. Tests, and the
// board's device nodes, use this class: they load modules, move the clock,
// inject faults, act as the user side of a character device and read back
// what happened. All results follow the kernel's convention: >= 0, or a
// negative errno value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux/fs.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/timer.h"
#include "asm/semaphore.h"
#include "vboard/soc.h"
#include "vkernel/input.h"

namespace vkernel {

// A module linked into this program: its entry points and tags, found
// through the descriptors module_init/module_exit/MODULE_LICENSE leave.
struct ModuleRef {
  const char* name;
  initcall_t init;
  exitcall_t exit;
  struct module* mod;
  const char* license;
  const char* description;  // nullptr when the module has none
};

// One port access or delay, in the order the module made them.
struct IoAccess {
  enum Op : char { kRead = 'r', kWrite = 'w', kDelay = 'd' };
  Op op;
  unsigned width;  // bytes; 0 for a delay
  uint32_t addr;   // bus address (KSEG1); 0 for a delay
  uint32_t value;  // value read or written; microseconds for a delay
  bool operator==(const IoAccess& o) const {
    return op == o.op && width == o.width && addr == o.addr && value == o.value;
  }
};
std::string format(const IoAccess& a);

class Kernel {
 public:
  explicit Kernel(vboard::Bus* bus = nullptr, unsigned long initial_jiffies = INITIAL_JIFFIES);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The kernel that the modules' calls reach. A new kernel makes itself
  // current; destroying the current one leaves none.
  static Kernel* current();
  void make_current();

  // --- Modules: loading calls init, unloading calls exit.
  int load(const ModuleRef& m);    // -EEXIST if loaded, else init's result
  int unload(const ModuleRef& m);  // -ENOENT if not loaded, -EBUSY while in use
  bool loaded(const ModuleRef& m) const;

  // --- Time.
  unsigned long jiffies() const { return jiffies_; }
  // Moves the clock tick by tick, running the timers that fall due. In the
  // threaded mode the interrupt thread runs them and this waits until it has.
  void advance(unsigned long ticks);
  // Moves the clock without taking the tick: the timers that fall due wait,
  // as a pending interrupt, for the nth kernel call a module makes with
  // interrupts enabled (1 = the next), unmasking included. n = 0 leaves them
  // for the next advance().
  void raise_clock(unsigned long ticks, unsigned n);
  bool interrupt_pending() const { return interrupt_pending_; }
  // Runs fn once, when the next pending interrupt is taken and before its
  // timers run: what the interrupted code had done by then.
  void at_interrupt(std::function<void()> fn) { interrupt_hook_ = std::move(fn); }
  size_t pending_timers() const { return timers_.size(); }
  unsigned long long usecs() const { return usecs_; }  // total busy-wait
  bool irqs_enabled() const { return cpu_.irqs_enabled; }

  // --- Threaded mode: the timer on a second processor. A thread of the
  // model's own stands in for it and runs the callbacks while the test's
  // thread goes on with process context. Masking (local_irq_save, and so
  // spin_lock_irqsave) is one lock both sides honour: a callback that masks
  // waits while process context is masked, and the other way round. Neither
  // the model's own locking nor the hand-over of ticks orders anything for
  // ThreadSanitizer, so a module's access to data the timer shares that is
  // not under that lock is reported as a race; for the same reason a test
  // reads what a callback wrote only after stop_interrupt_thread. Pending
  // interrupts (raise_clock) belong to the single-threaded mode.
  void start_interrupt_thread();
  void stop_interrupt_thread();  // also done by the destructor
  bool threaded() const { return threaded_.load(); }
  // Hands ticks to the interrupt thread and returns at once.
  void post_ticks(unsigned long ticks);
  // Waits until the interrupt thread has taken every posted tick.
  void settle();

  // --- Memory.
  // The nth kmalloc from now returns NULL (one-shot; 1 = the next, 0 cancels).
  void fail_kmalloc(unsigned nth = 1) { kmalloc_fail_in_ = nth; }
  size_t live_allocations() const { return allocations_.size(); }
  size_t kmalloc_calls() const { return kmalloc_calls_; }
  // Runs fn once, at the nth call from now that may sleep (kmalloc with
  // GFP_KERNEL, a user copy, down): what another process could do while
  // this one sleeps. 1 = the next.
  void at_next_sleep(std::function<void()> fn, unsigned nth = 1) {
    sleeper_ = std::move(fn);
    sleep_in_ = nth;
  }
  // Calls that may sleep, made where sleeping is allowed, since construction.
  size_t sleeps() const { return sleeps_; }
  // down_interruptible calls that found the semaphore held by a process this
  // one interrupted: the model cannot let the holder run first, so the
  // waiter gets -EINTR as if a signal had woken it.
  size_t interrupted_waits() const { return interrupted_waits_; }

  // --- Kernel log, level prefixes as written.
  const std::string& log() const { return log_; }
  std::vector<std::string> log_lines() const;
  void clear_log() { log_.clear(); }

  // --- Character devices.
  // Another driver holds this major: registering it gives -EBUSY.
  void reserve_major(unsigned major, const std::string& name);
  // The next unregister_chrdev returns err.
  void fail_unregister(int err) { unregister_error_ = err; }
  // The name registered under major, or "" when it is free.
  std::string chrdev_name(unsigned major) const;

  // The user side of a character device. Buffers are plain host memory
  // standing for the caller's. open returns a handle > 0 or -errno; the
  // others act as the system calls on that handle would. release returns
  // what close() would: 0 once the handle exists (the driver's own result is
  // not passed on, as in the kernel).
  int open_chrdev(unsigned major, unsigned minor, int flags);
  ssize_t read(int handle, void* buf, size_t count);
  ssize_t write(int handle, const void* buf, size_t count);
  int release(int handle);
  size_t open_files() const { return files_.size(); }

  // --- User memory faults. A forbidden range fails access_ok; an unmapped
  // one passes it but a copy stops at its first byte. Page 0 is forbidden.
  void forbid_user(const void* addr, size_t len);
  void unmap_user(const void* addr, size_t len);
  void clear_user_faults();

  // --- Input devices and the readers of their events.
  InputCore& input() { return input_; }
  const InputCore& input() const { return input_; }

  // --- Port I/O.
  const std::vector<IoAccess>& io_trace() const { return io_; }
  void clear_io_trace() { io_.clear(); }
  void set_bus(vboard::Bus* bus) { bus_ = bus; }

  // --- Misuse the model caught: sleeping with interrupts masked, holding a
  // spinlock or in a timer callback, a timer callback that leaves them
  // unmasked, freeing a pending timer, returning to the caller masked or
  // holding a lock, a spinlock taken twice or released unheld, an up without
  // a down, and the like. Tests expect this to stay empty.
  const std::vector<std::string>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }

  // --- For the C entry points only.
  struct Entry;

 private:
  friend class InputCore;
  class Process;

  // One processor's state as the code running on it sees it: process
  // context, or the interrupt thread of the threaded mode.
  struct Cpu {
    bool irqs_enabled = true;
    int in_timer = 0;
    int spins = 0;            // spinlocks held
    unsigned mask_depth = 0;  // threaded mode: nested saves holding irq_mutex_
  };

  struct Timer {
    timer_list* t;
    uint64_t seq;
  };
  struct Range {
    uintptr_t begin, end;
    bool forbidden;
  };
  struct Chrdev {
    std::string name;
    file_operations* fops;  // nullptr for a reserved major
  };
  struct OpenFile {
    inode ino;
    file filp;
  };

  void publish_jiffies();
  Cpu& cpu();
  int context_id();
  void irq_thread_main();
  void tick();
  void interruptible_point();
  void take_interrupt();
  void run_due_timers();
  void run_timer(timer_list* t);
  void violation(const std::string& what);
  void check_unmasked(const char* after);
  void drop_mask(Cpu& c);
  bool timer_pending_here(const timer_list* t, size_t* index) const;
  void drop_timer(size_t index);
  bool user_ok(const void* addr, size_t len) const;
  size_t user_reachable(const void* addr, size_t len) const;

  vboard::Bus* bus_;
  mutable std::recursive_mutex lock_;
  // The model's own state, which the interrupt thread shares: hidden from
  // ThreadSanitizer (see ModelLock in kernel.cpp).
  std::recursive_mutex model_;
  std::condition_variable_any model_cv_;
  // The processor's interrupt mask in the threaded mode.
  std::mutex irq_mutex_;
  std::atomic<bool> threaded_{false};
  std::thread irq_thread_;
  unsigned long ticks_owed_ = 0;
  bool stopping_ = false;
  const timer_list* running_ = nullptr;  // the callback the thread is in
  Cpu cpu_;
  Cpu irq_cpu_;
  unsigned long jiffies_;
  const unsigned long boot_jiffies_;
  bool interrupt_pending_ = false;
  unsigned interrupt_in_ = 0;
  std::function<void()> interrupt_hook_;
  uint64_t next_seq_ = 0;
  std::vector<Timer> timers_;
  unsigned long long usecs_ = 0;

  std::map<const void*, size_t> allocations_;
  unsigned kmalloc_fail_in_ = 0;
  size_t kmalloc_calls_ = 0;
  std::function<void()> sleeper_;
  unsigned sleep_in_ = 0;
  size_t sleeps_ = 0;

  // Processes: each user call runs as one; one that another interrupted
  // runs nested in it. Semaphores are held by a process.
  int pid_ = 0;
  int next_pid_ = 0;
  std::vector<std::pair<const semaphore*, int>> sem_held_;
  size_t interrupted_waits_ = 0;

  std::string log_;
  std::map<unsigned, Chrdev> chrdevs_;
  int unregister_error_ = 0;
  std::map<int, std::unique_ptr<OpenFile>> files_;
  int next_handle_ = 1;
  std::map<struct module*, bool> modules_;

  std::vector<Range> user_faults_;
  std::vector<IoAccess> io_;
  std::vector<std::string> violations_;
  InputCore input_{*this};
};

}  // namespace vkernel

// Declares the descriptors of a module linked into this program (by its
// KBUILD_MODNAME) and defines vk_module_<name>() returning its ModuleRef.
#define VK_DECLARE_MODULE(name)                                                   \
  extern "C" struct module __vk_module_##name;                                  \
  extern "C" const initcall_t __vk_initcall_##name;                             \
  extern "C" const exitcall_t __vk_exitcall_##name;                             \
  extern "C" const char __vk_license_##name[];                                  \
  extern "C" __attribute__((weak)) const char __vk_description_##name[];        \
  inline vkernel::ModuleRef vk_module_##name() {                                \
    return {#name,          __vk_initcall_##name,  __vk_exitcall_##name,          \
            &__vk_module_##name, __vk_license_##name, __vk_description_##name}; \
  }
