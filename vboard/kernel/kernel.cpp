#include "vkernel/kernel.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asm/io.h"
#include "asm/system.h"
#include "asm/uaccess.h"
#include "linux/delay.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/spinlock.h"

#if defined(__SANITIZE_THREAD__)
#define VK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VK_TSAN 1
#endif
#endif

#ifdef VK_TSAN
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

// Module code reads jiffies directly, so it is a C variable; the current
// kernel keeps it in step with its own clock.
extern "C" {
unsigned long volatile jiffies = INITIAL_JIFFIES;
// Any value will do: the accessors add it and the bus side takes it off.
const unsigned long mips_io_port_base = 0x10000000UL;
}

namespace vkernel {

namespace {

std::atomic<Kernel*> g_current{nullptr};
// Set on the interrupt thread of the threaded mode.
thread_local bool t_interrupt_thread = false;

// What ThreadSanitizer is told. The kernel's own ordering points (arming a
// timer before it runs, del_timer_sync after the callback, a spinlock) are
// real happens-before edges; everything the model does to keep its own
// books is not, or it would order the modules' accesses for them.
namespace tsan {
#ifdef VK_TSAN
void hide() {
  AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
void unhide() {
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
}
void acquire(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
void release(const void* p) { __tsan_release(const_cast<void*>(p)); }
#else
void hide() {}
void unhide() {}
void acquire(const void*) {}
void release(const void*) {}
#endif
}  // namespace tsan

// Holds the model's own lock (recursively), invisibly to ThreadSanitizer.
// Never held while module code or a test's hook runs.
class ModelLock {
 public:
  explicit ModelLock(std::recursive_mutex& m) : m_(m) { lock(); }
  ~ModelLock() {
    if (held_) unlock();
  }
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;
  void lock() {
    tsan::hide();
    m_.lock();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    m_.unlock();
    tsan::unhide();
  }
  void wait(std::condition_variable_any& cv) { cv.wait(m_); }

 private:
  std::recursive_mutex& m_;
  bool held_ = false;
};

constexpr uintptr_t kNullPage = 4096;
constexpr uint8_t kSlabPoison = 0x5A;  // fresh kmalloc memory, never zero

}  // namespace

std::string format(const IoAccess& a) {
  char text[64];
  if (a.op == IoAccess::kDelay)
    std::snprintf(text, sizeof text, "udelay(%u)", static_cast<unsigned>(a.value));
  else
    std::snprintf(text, sizeof text, "%s%u 0x%08X %s 0x%08X", a.op == IoAccess::kRead ? "in" : "out",
                  a.width * 8, static_cast<unsigned>(a.addr), a.op == IoAccess::kRead ? "->" : "<-",
                  static_cast<unsigned>(a.value));
  return text;
}

Kernel::Kernel(vboard::Bus* bus, unsigned long initial_jiffies)
    : bus_(bus), jiffies_(initial_jiffies), boot_jiffies_(initial_jiffies) {
  make_current();
}

Kernel::~Kernel() {
  stop_interrupt_thread();
  for (auto& a : allocations_) std::free(const_cast<void*>(a.first));
  Kernel* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Kernel* Kernel::current() { return g_current.load(); }

void Kernel::make_current() {
  g_current.store(this);
  publish_jiffies();
}

void Kernel::publish_jiffies() {
  ModelLock hold(model_);
  if (g_current.load() == this) ::jiffies = jiffies_;
}

void Kernel::violation(const std::string& what) {
  ModelLock hold(model_);
  violations_.push_back(what);
}

Kernel::Cpu& Kernel::cpu() { return t_interrupt_thread ? irq_cpu_ : cpu_; }

// Who holds a spinlock: process context, or a timer callback (which in the
// single-threaded mode runs nested on the process's stack).
int Kernel::context_id() {
  Cpu& c = cpu();
  return &c == &irq_cpu_ || c.in_timer > 0 ? 2 : 1;
}

// Code that returns to its caller must not leave the processor masked or
// hold a spinlock.
// Gives back the masking lock of the threaded mode, however deep the saves
// that took it were.
void Kernel::drop_mask(Cpu& c) {
  if (c.mask_depth == 0) return;
  c.mask_depth = 0;
  irq_mutex_.unlock();
}

void Kernel::check_unmasked(const char* after) {
  Cpu& c = cpu();
  if (c.spins > 0) {
    violation(std::string("a spinlock left held after ") + after);
    c.spins = 0;
  }
  if (!c.irqs_enabled) {
    violation(std::string("interrupts left masked after ") + after);
    c.irqs_enabled = true;
  }
  drop_mask(c);
}

// A user call runs as a process of its own; one that runs while another
// sleeps is nested in it. A process must give back its semaphores.
class Kernel::Process {
 public:
  Process(Kernel& k, const char* what) : k_(k), what_(what), outer_(k.pid_) { k_.pid_ = ++k_.next_pid_; }
  ~Process() {
    k_.check_unmasked(what_);
    {
      ModelLock hold(k_.model_);
      auto& held = k_.sem_held_;
      const int me = k_.pid_;
      const auto mine = [me](const std::pair<const semaphore*, int>& h) { return h.second == me; };
      if (std::any_of(held.begin(), held.end(), mine))
        k_.violation(std::string("a semaphore left held after ") + what_);
      held.erase(std::remove_if(held.begin(), held.end(), mine), held.end());
    }
    k_.pid_ = outer_;
  }

 private:
  Kernel& k_;
  const char* what_;
  int outer_;
};

// --- Modules ---------------------------------------------------------------

int Kernel::load(const ModuleRef& m) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (loaded(m)) return -EEXIST;
  m.mod->refcount = 0;
  int r;
  {
    Process p(*this, "module init");
    r = m.init();
  }
  if (r < 0) {
    for (auto& c : chrdevs_)
      if (c.second.fops != nullptr && c.second.fops->owner == m.mod)
        violation("failed init of " + std::string(m.name) + " left major " + std::to_string(c.first) +
                  " registered");
    return r;
  }
  modules_[m.mod] = true;
  return 0;
}

int Kernel::unload(const ModuleRef& m) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!loaded(m)) return -ENOENT;
  if (m.mod->refcount > 0) return -EBUSY;
  {
    Process p(*this, "module exit");
    m.exit();
  }
  modules_.erase(m.mod);
  for (auto& c : chrdevs_)
    if (c.second.fops != nullptr && c.second.fops->owner == m.mod)
      violation("unloaded " + std::string(m.name) + " left major " + std::to_string(c.first) + " registered");
  return 0;
}

bool Kernel::loaded(const ModuleRef& m) const { return modules_.count(m.mod) != 0; }

// --- Time and interrupts ---------------------------------------------------

void Kernel::advance(unsigned long ticks) {
  if (threaded_) {
    post_ticks(ticks);
    settle();
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (interrupt_pending_) take_interrupt();
  for (unsigned long i = 0; i < ticks; ++i) tick();
}

void Kernel::tick() {
  {
    ModelLock hold(model_);
    ++jiffies_;
  }
  publish_jiffies();
  run_due_timers();
}

// --- The threaded mode --------------------------------------------------------

void Kernel::start_interrupt_thread() {
  if (threaded_) return;
  {
    ModelLock hold(model_);
    stopping_ = false;
    ticks_owed_ = 0;
  }
  threaded_ = true;
  irq_thread_ = std::thread([this] { irq_thread_main(); });
}

void Kernel::stop_interrupt_thread() {
  if (!threaded_) return;
  {
    ModelLock hold(model_);
    stopping_ = true;
    model_cv_.notify_all();
  }
  irq_thread_.join();
  threaded_ = false;
}

void Kernel::post_ticks(unsigned long ticks) {
  ModelLock hold(model_);
  ticks_owed_ += ticks;
  model_cv_.notify_all();
}

void Kernel::settle() {
  ModelLock hold(model_);
  while (threaded_ && ticks_owed_ > 0) hold.wait(model_cv_);
}

void Kernel::irq_thread_main() {
  t_interrupt_thread = true;
  irq_cpu_ = Cpu{};
  irq_cpu_.irqs_enabled = false;
  for (;;) {
    {
      ModelLock hold(model_);
      while (!stopping_ && ticks_owed_ == 0) hold.wait(model_cv_);
      if (ticks_owed_ == 0) break;  // stopping, with every tick taken
    }
    tick();
    ModelLock hold(model_);
    --ticks_owed_;
    model_cv_.notify_all();
  }
}

void Kernel::raise_clock(unsigned long ticks, unsigned n) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  jiffies_ += ticks;
  publish_jiffies();
  interrupt_pending_ = true;
  interrupt_in_ = n;
}

// Every kernel call a module makes with interrupts enabled is a place where
// the pending tick may be taken: this is what catches shared data that is
// touched without holding the scan off.
void Kernel::interruptible_point() {
  if (threaded_) return;
  const Cpu& c = cpu_;
  if (!interrupt_pending_ || !c.irqs_enabled || c.in_timer > 0 || interrupt_in_ == 0) return;
  if (--interrupt_in_ == 0) take_interrupt();
}

void Kernel::take_interrupt() {
  interrupt_pending_ = false;
  interrupt_in_ = 0;
  if (interrupt_hook_) {
    std::function<void()> fn = std::move(interrupt_hook_);
    interrupt_hook_ = nullptr;
    fn();
  }
  run_due_timers();
}

// Timers added while these run wait for the next tick, as in the kernel.
void Kernel::run_due_timers() {
  ModelLock hold(model_);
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
    hold.unlock();
    run_timer(t);
    hold.lock();
    running_ = nullptr;
    model_cv_.notify_all();
  }
}

// A callback runs with interrupts masked, and must leave them so.
void Kernel::run_timer(timer_list* t) {
  Cpu& c = cpu();
  const bool was_enabled = c.irqs_enabled;
  const int was_spins = c.spins;
  void (*fn)(unsigned long);
  unsigned long data;
  {
    ModelLock hold(model_);
    fn = t->function;
    data = t->data;
  }
  c.irqs_enabled = false;
  ++c.in_timer;
  tsan::acquire(t);
  fn(data);
  tsan::release(t);
  --c.in_timer;
  if (c.irqs_enabled) violation("timer callback returned with interrupts enabled");
  if (c.spins != was_spins) {
    violation("timer callback returned holding a spinlock");
    c.spins = was_spins;
  }
  if (&c == &irq_cpu_ && c.mask_depth > 0) {
    violation("timer callback returned with its own local_irq_save unrestored");
    drop_mask(c);
  }
  c.irqs_enabled = was_enabled;
}

bool Kernel::timer_pending_here(const timer_list* t, size_t* index) const {
  for (size_t i = 0; i < timers_.size(); ++i)
    if (timers_[i].t == t) {
      if (index != nullptr) *index = i;
      return true;
    }
  return false;
}

void Kernel::drop_timer(size_t index) {
  timers_[index].t->base = nullptr;
  timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(index));
}

// --- Log ---------------------------------------------------------------------

std::vector<std::string> Kernel::log_lines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log_.size()) {
    size_t nl = log_.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(log_.substr(start));
      break;
    }
    lines.push_back(log_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// --- Character devices ---------------------------------------------------------

void Kernel::reserve_major(unsigned major, const std::string& name) { chrdevs_[major] = Chrdev{name, nullptr}; }

std::string Kernel::chrdev_name(unsigned major) const {
  auto it = chrdevs_.find(major);
  return it == chrdevs_.end() ? std::string() : it->second.name;
}

int Kernel::open_chrdev(unsigned major, unsigned minor, int flags) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = chrdevs_.find(major);
  if (it == chrdevs_.end() || it->second.fops == nullptr) return -ENXIO;
  file_operations* fops = it->second.fops;
  if (fops->owner != nullptr) {
    if (modules_.count(fops->owner) == 0) return -ENXIO;
    ++fops->owner->refcount;
  }
  auto of = std::make_unique<OpenFile>();
  of->ino.i_rdev = MKDEV(major, minor);
  of->filp.f_op = fops;
  of->filp.f_flags = static_cast<unsigned>(flags);
  const int acc = flags & 3;  // O_ACCMODE, the same on every Linux
  of->filp.f_mode = (acc == 0 || acc == 2 ? FMODE_READ : 0) | (acc == 1 || acc == 2 ? FMODE_WRITE : 0);
  of->filp.f_pos = 0;
  of->filp.private_data = nullptr;
  if (fops->open != nullptr) {
    int r;
    {
      Process p(*this, "open");
      r = fops->open(&of->ino, &of->filp);
    }
    if (r < 0) {
      if (fops->owner != nullptr) --fops->owner->refcount;
      return r;
    }
  }
  int handle = next_handle_++;
  files_[handle] = std::move(of);
  return handle;
}

ssize_t Kernel::read(int handle, void* buf, size_t count) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = files_.find(handle);
  if (it == files_.end() || !(it->second->filp.f_mode & FMODE_READ)) return -EBADF;
  file& f = it->second->filp;
  if (f.f_op->read == nullptr) return -EINVAL;
  if (static_cast<ssize_t>(count) < 0) return -EINVAL;
  Process p(*this, "read");
  return f.f_op->read(&f, static_cast<char*>(buf), count, &f.f_pos);
}

ssize_t Kernel::write(int handle, const void* buf, size_t count) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = files_.find(handle);
  if (it == files_.end() || !(it->second->filp.f_mode & FMODE_WRITE)) return -EBADF;
  file& f = it->second->filp;
  if (f.f_op->write == nullptr) return -EINVAL;
  if (static_cast<ssize_t>(count) < 0) return -EINVAL;
  Process p(*this, "write");
  return f.f_op->write(&f, static_cast<const char*>(buf), count, &f.f_pos);
}

int Kernel::release(int handle) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  auto it = files_.find(handle);
  if (it == files_.end()) return -EBADF;
  std::unique_ptr<OpenFile> of = std::move(it->second);
  files_.erase(it);
  const file_operations* fops = of->filp.f_op;
  if (fops->release != nullptr) {
    Process p(*this, "release");
    fops->release(&of->ino, &of->filp);
  }
  if (fops->owner != nullptr) --fops->owner->refcount;
  return 0;
}

// --- User memory -------------------------------------------------------------

void Kernel::forbid_user(const void* addr, size_t len) {
  auto b = reinterpret_cast<uintptr_t>(addr);
  user_faults_.push_back(Range{b, b + len, true});
}

void Kernel::unmap_user(const void* addr, size_t len) {
  auto b = reinterpret_cast<uintptr_t>(addr);
  user_faults_.push_back(Range{b, b + len, false});
}

void Kernel::clear_user_faults() { user_faults_.clear(); }

bool Kernel::user_ok(const void* addr, size_t len) const {
  auto b = reinterpret_cast<uintptr_t>(addr);
  if (len == 0) return true;
  if (b < kNullPage || b + len < b) return false;
  for (const Range& r : user_faults_)
    if (r.forbidden && b < r.end && r.begin < b + len) return false;
  return true;
}

// How many bytes from addr a copy gets through before an unmapped byte.
size_t Kernel::user_reachable(const void* addr, size_t len) const {
  auto b = reinterpret_cast<uintptr_t>(addr);
  size_t n = len;
  for (const Range& r : user_faults_)
    if (!r.forbidden && b < r.end && r.begin < b + n) n = r.begin > b ? r.begin - b : 0;
  return n;
}

// --- The C entry points ----------------------------------------------------
//
// Each C function of the module-facing headers forwards to a member here,
// which may see the kernel's insides.

struct Kernel::Entry {
  // Every entry point starts here: it finds the kernel and offers the
  // pending interrupt a place to land. No model lock is held here.
  static Kernel& enter() {
    Kernel* k = g_current.load();
    if (k == nullptr) {
      std::fputs("vkernel: a module called the kernel while no kernel is current\n", stderr);
      std::abort();
    }
    k->interruptible_point();
    return *k;
  }

  // Something that may sleep: not allowed masked, under a spinlock or in a
  // timer callback; otherwise another process may run meanwhile.
  static void might_sleep(Kernel& k, const char* what) {
    const Cpu& c = k.cpu();
    const char* why = c.in_timer > 0     ? "in a timer callback"
                      : c.spins > 0      ? "holding a spinlock"
                      : !c.irqs_enabled ? "with interrupts masked"
                                         : nullptr;
    if (why != nullptr) {
      k.violation(std::string(what) + " may sleep but was called " + why);
      return;
    }
    std::function<void()> fn;
    {
      ModelLock hold(k.model_);
      ++k.sleeps_;
      if (k.sleeper_ && k.sleep_in_ > 0 && --k.sleep_in_ == 0) {
        fn = std::move(k.sleeper_);
        k.sleeper_ = nullptr;
      }
    }
    if (fn) {
      Process other(k, "another process");
      fn();
    }
  }

  static bool timer_ready(Kernel& k, const timer_list* t, const char* what) {
    if (t->magic == TIMER_MAGIC) return true;
    k.violation(std::string(what) + " on a timer that init_timer never set up");
    return false;
  }

  static int vprintk(const char* fmt, va_list ap) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    char small[256];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      k.log_.append(small, static_cast<size_t>(n));
    } else if (n >= 0) {
      std::vector<char> big(static_cast<size_t>(n) + 1);
      std::vsnprintf(big.data(), big.size(), fmt, again);
      k.log_.append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return n < 0 ? 0 : n;
  }

  static void* kmalloc(size_t size, int flags) {
    Kernel& k = enter();
    {
      ModelLock hold(k.model_);
      ++k.kmalloc_calls_;
    }
    if (static_cast<unsigned>(flags) & __GFP_WAIT) might_sleep(k, "kmalloc(GFP_KERNEL)");
    ModelLock hold(k.model_);
    if (k.kmalloc_fail_in_ > 0 && --k.kmalloc_fail_in_ == 0) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    std::memset(p, kSlabPoison, size);
    k.allocations_[p] = size;
    return p;
  }

  static void kfree(const void* objp) {
    Kernel& k = enter();
    if (objp == nullptr) return;
    ModelLock hold(k.model_);
    auto it = k.allocations_.find(objp);
    if (it == k.allocations_.end()) {
      k.violation("kfree of memory kmalloc did not hand out (or freed twice)");
      return;
    }
    // A timer left pending, or an input device left registered, inside the
    // block would be used after it is gone.
    auto begin = reinterpret_cast<uintptr_t>(objp);
    auto end = begin + it->second;
    k.input_.forget_within(begin, end);
    for (size_t i = 0; i < k.timers_.size();) {
      auto t = reinterpret_cast<uintptr_t>(k.timers_[i].t);
      if (t >= begin && t < end) {
        k.violation("kfree of a block holding a pending timer");
        k.timers_.erase(k.timers_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    k.allocations_.erase(it);
    hold.unlock();
    std::free(const_cast<void*>(objp));
  }

  static void init_timer(timer_list* timer) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    size_t i;
    if (k.timer_pending_here(timer, &i)) {
      k.violation("init_timer on a pending timer");
      k.drop_timer(i);
    }
    timer->entry.next = timer->entry.prev = nullptr;
    timer->base = nullptr;
    timer->magic = TIMER_MAGIC;
  }

  // What the arming code did happens before the callback runs.
  static void queue(Kernel& k, timer_list* timer) {
    timer->base = &k;
    k.timers_.push_back(Timer{timer, k.next_seq_++});
  }

  static void add_timer(timer_list* timer) {
    Kernel& k = enter();
    tsan::release(timer);
    ModelLock hold(k.model_);
    if (!timer_ready(k, timer, "add_timer")) return;
    if (k.timer_pending_here(timer, nullptr)) {
      k.violation("add_timer on a pending timer");
      return;
    }
    if (timer->function == nullptr) k.violation("add_timer without a function");
    queue(k, timer);
  }

  static int mod_timer(timer_list* timer, unsigned long expires) {
    Kernel& k = enter();
    tsan::release(timer);
    ModelLock hold(k.model_);
    if (!timer_ready(k, timer, "mod_timer")) return 0;
    size_t i;
    const bool was = k.timer_pending_here(timer, &i);
    if (was) k.drop_timer(i);
    timer->expires = expires;
    queue(k, timer);
    return was ? 1 : 0;
  }

  static int del_timer(timer_list* timer) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    if (!timer_ready(k, timer, "del_timer")) return 0;
    size_t i;
    if (!k.timer_pending_here(timer, &i)) return 0;
    k.drop_timer(i);
    return 1;
  }

  // In the single-threaded mode a callback in progress cannot be interrupted
  // by the caller, so this is del_timer. With the interrupt thread it waits
  // for the callback to finish and deletes what the callback re-armed.
  static int del_timer_sync(timer_list* timer) {
    Kernel& k = enter();
    const Cpu& c = k.cpu();
    // Waiting for a callback that may want the lock or the mask the caller
    // holds would never end on a second processor.
    const bool may_wait = c.in_timer == 0 && c.spins == 0 && c.irqs_enabled;
    ModelLock hold(k.model_);
    if (!timer_ready(k, timer, "del_timer_sync")) return 0;
    if (!may_wait)
      k.violation(c.in_timer > 0 ? "del_timer_sync in a timer callback"
                                 : "del_timer_sync holding a spinlock or with interrupts masked");
    int was = 0;
    for (;;) {
      size_t i;
      if (k.timer_pending_here(timer, &i)) {
        k.drop_timer(i);
        was = 1;
      }
      if (!k.threaded_ || !may_wait || k.running_ != timer) break;
      hold.wait(k.model_cv_);
    }
    hold.unlock();
    tsan::acquire(timer);
    return was;
  }

  // In the threaded mode masking is the lock irq_mutex_, taken by the
  // outermost save and given back by the matching restore.
  static void mask(Kernel& k, Cpu& c) {
    if (k.threaded_ && c.mask_depth++ == 0) k.irq_mutex_.lock();
  }
  static void unmask(Kernel& k, Cpu& c, const char* what) {
    if (!k.threaded_) return;
    if (c.mask_depth == 0) {
      k.violation(std::string(what) + " without local_irq_save");
      return;
    }
    if (--c.mask_depth == 0) k.irq_mutex_.unlock();
  }

  static unsigned long irq_save() {
    Kernel& k = enter();
    Cpu& c = k.cpu();
    mask(k, c);
    unsigned long flags = c.irqs_enabled ? 1UL : 0UL;
    c.irqs_enabled = false;
    return flags;
  }

  static void irq_restore(unsigned long flags) {
    Kernel& k = enter();
    Cpu& c = k.cpu();
    if (flags > 1) k.violation("local_irq_restore with flags local_irq_save did not give");
    c.irqs_enabled = (flags & 1UL) != 0;
    unmask(k, c, "local_irq_restore");
    k.interruptible_point();  // a pending tick is taken as soon as it is unmasked
  }

  static void irq_disable() {
    Kernel& k = enter();
    Cpu& c = k.cpu();
    if (c.irqs_enabled || c.mask_depth == 0) mask(k, c);
    c.irqs_enabled = false;
  }

  static void irq_enable() {
    Kernel& k = enter();
    Cpu& c = k.cpu();
    if (c.in_timer > 0) k.violation("local_irq_enable inside a timer callback");
    c.irqs_enabled = true;
    k.drop_mask(c);
    k.interruptible_point();
  }

  static int irqs_masked() { return enter().cpu().irqs_enabled ? 0 : 1; }

  // One processor: a lock that is taken is held by the interrupted code, so
  // waiting for it would never end. With the interrupt thread (a second
  // processor) the other side does let go, and the lock orders for
  // ThreadSanitizer what it guards.
  static void spin_lock(spinlock_t* lock) {
    Kernel& k = enter();
    Cpu& c = k.cpu();
    const int me = k.context_id();
    ModelLock hold(k.model_);
    if (lock->magic != __VK_SPINLOCK_MAGIC) {
      k.violation("spin_lock on a lock spin_lock_init never set up");
      return;
    }
    while (lock->owner != 0) {
      if (lock->owner == me || !k.threaded_) {
        k.violation(lock->owner == me ? "spin_lock on a lock this context already holds: deadlock"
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

  static void spin_unlock(spinlock_t* lock) {
    Kernel& k = enter();
    Cpu& c = k.cpu();
    const int me = k.context_id();
    tsan::release(lock);
    ModelLock hold(k.model_);
    if (lock->owner != me) {
      k.violation(lock->owner == 0 ? "spin_unlock of a lock nobody holds" : "spin_unlock of a lock another context holds");
      return;
    }
    lock->owner = 0;
    --c.spins;
  }

  static bool sem_ready(Kernel& k, const semaphore* sem, const char* what) {
    if (sem->magic == __VK_SEMAPHORE_MAGIC) return true;
    k.violation(std::string(what) + " on a semaphore sema_init never set up");
    return false;
  }

  // 0 when taken, 1 when the holder is a process this one interrupted (it
  // cannot run before the waiter gives up), -1 on misuse.
  static int sem_take(Kernel& k, semaphore* sem, const char* what, bool waits = true) {
    ModelLock hold(k.model_);
    if (!sem_ready(k, sem, what)) return -1;
    if (sem->count > 0) {
      --sem->count;
      k.sem_held_.emplace_back(sem, k.pid_);
      return 0;
    }
    for (const auto& h : k.sem_held_)
      if (waits && h.first == sem && h.second == k.pid_) {
        k.violation(std::string(what) + " on a semaphore this process holds: deadlock");
        return -1;
      }
    return 1;
  }

  static void down(semaphore* sem) {
    Kernel& k = enter();
    might_sleep(k, "down");
    if (sem_take(k, sem, "down") == 1)
      k.violation("down waits for a process it interrupted, which the model cannot run first "
                  "(use down_interruptible)");
  }

  static int down_interruptible(semaphore* sem) {
    Kernel& k = enter();
    might_sleep(k, "down_interruptible");
    const int r = sem_take(k, sem, "down_interruptible");
    if (r != 1) return 0;
    ModelLock hold(k.model_);
    ++k.interrupted_waits_;
    return -EINTR;
  }

  static int down_trylock(semaphore* sem) {
    Kernel& k = enter();
    return sem_take(k, sem, "down_trylock", false) == 0 ? 0 : 1;
  }

  static void up(semaphore* sem) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    if (!sem_ready(k, sem, "up")) return;
    if (sem->count >= sem->limit) {
      k.violation("up on a semaphore nobody holds");
      return;
    }
    ++sem->count;
    auto& held = k.sem_held_;
    auto it = std::find(held.begin(), held.end(), std::make_pair(static_cast<const semaphore*>(sem), k.pid_));
    if (it == held.end())
      it = std::find_if(held.begin(), held.end(), [sem](const std::pair<const semaphore*, int>& h) { return h.first == sem; });
    if (it != held.end()) held.erase(it);
  }

  static void udelay(unsigned long usecs) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    k.usecs_ += usecs;
    k.io_.push_back(IoAccess{IoAccess::kDelay, 0, 0, static_cast<uint32_t>(usecs)});
  }

  static uint32_t io_read(unsigned long addr, unsigned width) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    auto bus_addr = static_cast<uint32_t>(addr - mips_io_port_base);
    uint32_t v = 0xFFFFFFFFu;
    if (k.bus_ == nullptr)
      k.violation("port read with no bus attached");
    else
      v = k.bus_->read(bus_addr, width);
    if (width < 4) v &= (1u << (width * 8)) - 1;
    k.io_.push_back(IoAccess{IoAccess::kRead, width, bus_addr, v});
    return v;
  }

  static void io_write(unsigned long addr, unsigned width, uint32_t value) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    auto bus_addr = static_cast<uint32_t>(addr - mips_io_port_base);
    k.io_.push_back(IoAccess{IoAccess::kWrite, width, bus_addr, value});
    if (k.bus_ == nullptr)
      k.violation("port write with no bus attached");
    else
      k.bus_->write(bus_addr, width, value);
  }

  static int user_access_ok(const void* addr, unsigned long size) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    return k.user_ok(addr, size) ? 1 : 0;
  }

  static unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    Kernel& k = enter();
    might_sleep(k, "copy_to_user");
    ModelLock hold(k.model_);
    if (!k.user_ok(to, n)) return n;
    size_t done = k.user_reachable(to, n);
    if (done > 0) std::memcpy(to, from, done);
    return n - done;
  }

  static unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    Kernel& k = enter();
    might_sleep(k, "copy_from_user");
    ModelLock hold(k.model_);
    size_t done = k.user_ok(from, n) ? k.user_reachable(from, n) : 0;
    if (done > 0) std::memcpy(to, from, done);
    if (done < n) std::memset(static_cast<char*>(to) + done, 0, n - done);  // as the kernel does
    return n - done;
  }

  static int register_chrdev(unsigned major, const char* name, file_operations* fops) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    if (major == 0) {  // dynamic: the highest free one below 255
      for (unsigned m = 254; m > 0; --m)
        if (k.chrdevs_.count(m) == 0) {
          k.chrdevs_[m] = Chrdev{name, fops};
          return static_cast<int>(m);
        }
      return -EBUSY;
    }
    if (k.chrdevs_.count(major) != 0) return -EBUSY;
    k.chrdevs_[major] = Chrdev{name, fops};
    return 0;
  }

  static int unregister_chrdev(unsigned major, const char* name) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    if (k.unregister_error_ != 0) {
      int err = k.unregister_error_;
      k.unregister_error_ = 0;
      return err;
    }
    auto it = k.chrdevs_.find(major);
    if (it == k.chrdevs_.end() || it->second.fops == nullptr || it->second.name != name) return -EINVAL;
    k.chrdevs_.erase(it);
    return 0;
  }

  static void input_register_device(input_dev* dev) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    k.input_.register_device(dev);
  }
  static void input_unregister_device(input_dev* dev) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    k.input_.unregister_device(dev);
  }
  static void input_event(input_dev* dev, unsigned type, unsigned code, int value) {
    Kernel& k = enter();
    ModelLock hold(k.model_);
    k.input_.event(dev, type, code, value);
  }
};

}  // namespace vkernel

using Entry = vkernel::Kernel::Entry;

extern "C" {

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = Entry::vprintk(fmt, ap);
  va_end(ap);
  return n;
}

void* kmalloc(size_t size, int flags) { return Entry::kmalloc(size, flags); }
void kfree(const void* objp) { Entry::kfree(objp); }

void init_timer(struct timer_list* timer) { Entry::init_timer(timer); }
void add_timer(struct timer_list* timer) { Entry::add_timer(timer); }
int mod_timer(struct timer_list* timer, unsigned long expires) { return Entry::mod_timer(timer, expires); }
int del_timer(struct timer_list* timer) { return Entry::del_timer(timer); }
int del_timer_sync(struct timer_list* timer) { return Entry::del_timer_sync(timer); }

unsigned long __vk_irq_save(void) { return Entry::irq_save(); }
void __vk_irq_restore(unsigned long flags) { Entry::irq_restore(flags); }
void __vk_irq_disable(void) { Entry::irq_disable(); }
void __vk_irq_enable(void) { Entry::irq_enable(); }
int __vk_irqs_disabled(void) { return Entry::irqs_masked(); }

void __vk_spin_lock(spinlock_t* lock) { Entry::spin_lock(lock); }
void __vk_spin_unlock(spinlock_t* lock) { Entry::spin_unlock(lock); }

void down(struct semaphore* sem) { Entry::down(sem); }
int down_interruptible(struct semaphore* sem) { return Entry::down_interruptible(sem); }
int down_trylock(struct semaphore* sem) { return Entry::down_trylock(sem); }
void up(struct semaphore* sem) { Entry::up(sem); }

void udelay(unsigned long usecs) { Entry::udelay(usecs); }
void mdelay(unsigned long msecs) { Entry::udelay(msecs * 1000UL); }

u32 __vk_io_read(unsigned long addr, unsigned int width) { return Entry::io_read(addr, width); }
void __vk_io_write(unsigned long addr, unsigned int width, u32 value) { Entry::io_write(addr, width, value); }

int __vk_access_ok(int type, const void* addr, unsigned long size) {
  (void)type;  // the model's user memory is alike for reading and writing
  return Entry::user_access_ok(addr, size);
}
unsigned long copy_to_user(void* to, const void* from, unsigned long n) { return Entry::copy_to_user(to, from, n); }
unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
  return Entry::copy_from_user(to, from, n);
}

int register_chrdev(unsigned int major, const char* name, struct file_operations* fops) {
  return Entry::register_chrdev(major, name, fops);
}
int unregister_chrdev(unsigned int major, const char* name) { return Entry::unregister_chrdev(major, name); }

void input_register_device(struct input_dev* dev) { Entry::input_register_device(dev); }
void input_unregister_device(struct input_dev* dev) { Entry::input_unregister_device(dev); }
void input_event(struct input_dev* dev, unsigned int type, unsigned int code, int value) {
  Entry::input_event(dev, type, code, value);
}

}  // extern "C"
