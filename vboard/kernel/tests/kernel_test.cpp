// The kernel model's time, interrupt, memory, log, user-copy and port rules,
// driven through the same C entry points a module calls.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asm/io.h"
#include "asm/semaphore.h"
#include "asm/system.h"
#include "asm/uaccess.h"
#include "linux/delay.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/timer.h"
#include "vkernel/kernel.h"

namespace vkernel {
namespace {

// Records which timers ran, in order, and whether interrupts were masked.
std::vector<unsigned long> g_fired;
std::vector<bool> g_masked;
// Both vectors grow together, so entry i of each describes the same run.
void record(unsigned long data) {
  g_fired.push_back(data);
  g_masked.push_back(irqs_disabled() != 0);
}

// A timer due `in` ticks from now.
void arm_timer(timer_list& t, void (*fn)(unsigned long), unsigned long data = 0, unsigned long in = 1) {
  // init_timer comes first because adding a timer it never set up is misuse, and the timer may be
  // raw stack memory. The due time counts from jiffies, the current kernel's tick, so the kernel
  // under test must be current.
  init_timer(&t);
  t.function = fn;
  t.data = data;
  t.expires = jiffies + in;
  add_timer(&t);
}

// The globals outlive a test, so SetUp empties them. Each test gets a new k, and constructing it
// makes it the current kernel, which the C entry points then act on.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fired.clear();
    g_masked.clear();
  }
  void arm(timer_list& t, unsigned long data, unsigned long in) { arm_timer(t, record, data, in); }
  Kernel k;
};

TEST_F(KernelTest, TimersRunOnlyWhenTheClockReachesThem) {
  timer_list t;
  arm(t, 1, 10);
  EXPECT_TRUE(timer_pending(&t));
  // One tick short of the 10 asked for; the timer must run at the tenth, neither before nor after.
  k.advance(9);
  EXPECT_TRUE(g_fired.empty());
  k.advance(1);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{1});
  EXPECT_FALSE(timer_pending(&t));
  // A timer runs once per arming, so a hundred more ticks add nothing.
  k.advance(100);
  EXPECT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(jiffies, k.jiffies());
}

TEST_F(KernelTest, DueTimersRunByExpiryThenByArming) {
  timer_list a, b, c, d;
  arm(a, 'a', 3);
  arm(b, 'b', 1);
  arm(c, 'c', 3);
  arm(d, 'd', 2);
  // Moves the clock five ticks with no call chosen to deliver them, so all four timers are overdue
  // when advance(0) runs them. They go by due tick, b at 1 and d at 2, then a before c, which
  // share tick 3 but were armed in that order.
  k.raise_clock(5, 0);
  k.advance(0);
  EXPECT_EQ(g_fired, (std::vector<unsigned long>{'b', 'd', 'a', 'c'}));
}

TEST_F(KernelTest, CallbacksRunMasked) {
  timer_list t;
  arm(t, 1, 1);
  k.advance(1);
  // An ASSERT, since the next line reads entry 0.
  ASSERT_EQ(g_masked.size(), 1u);
  EXPECT_TRUE(g_masked[0]);
  // The mask belongs to the callback alone and is lifted once it returns.
  EXPECT_TRUE(k.irqs_enabled());
  EXPECT_TRUE(k.violations().empty());
}

// At file scope because a callback is handed just an unsigned long, and rearm_now has to reach its
// own timer.
timer_list g_rearming;
int g_rearm_runs;
void rearm_now(unsigned long) {
  ++g_rearm_runs;
  g_rearming.expires = jiffies;  // already due: must wait for the next tick
  add_timer(&g_rearming);
}

TEST_F(KernelTest, ATimerArmedByACallbackWaitsForTheNextTick) {
  g_rearm_runs = 0;
  init_timer(&g_rearming);
  g_rearming.function = rearm_now;
  g_rearming.expires = jiffies + 1;
  add_timer(&g_rearming);
  // Three ticks must give three runs. If a timer added by a callback could run in the same tick,
  // this one would run again and again and the tick would never end.
  k.advance(3);
  EXPECT_EQ(g_rearm_runs, 3);
  // The last run armed it once more; it is taken off while the kernel that holds it still exists.
  del_timer(&g_rearming);
}

TEST(KernelClock, TimersSurviveTheWrapOfJiffies) {
  // Starts five ticks before zero. The due time ULONG_MAX - 4 + 10 wraps to 5, which is smaller
  // than the start, so a plain comparison of the two numbers would run the timer at once.
  Kernel k(nullptr, ULONG_MAX - 4);
  g_fired.clear();
  timer_list t;
  init_timer(&t);
  t.function = record;
  t.data = 7;
  t.expires = jiffies + 10;  // wraps past zero
  add_timer(&t);
  k.advance(9);
  EXPECT_TRUE(g_fired.empty());
  k.advance(1);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{7});
  EXPECT_EQ(k.jiffies(), 5u);
}

TEST_F(KernelTest, DelAndModTimerReportWhetherItWasPending) {
  timer_list t;
  arm(t, 1, 10);
  // Returns 1 because the timer was pending, and moves it from tick 10 to tick 20; the advance
  // below passes the old due time without a run.
  EXPECT_EQ(mod_timer(&t, jiffies + 20), 1);
  k.advance(10);
  EXPECT_TRUE(g_fired.empty());
  EXPECT_EQ(del_timer(&t), 1);
  // The first delete already took it off, so this one reports 0.
  EXPECT_EQ(del_timer_sync(&t), 0);
  k.advance(20);
  EXPECT_TRUE(g_fired.empty());
  // On an idle timer mod_timer reports 0 but arms it all the same, as the run one tick later
  // shows.
  EXPECT_EQ(mod_timer(&t, jiffies + 1), 0);
  k.advance(1);
  EXPECT_EQ(g_fired.size(), 1u);
}

// A raised clock leaves the due tick pending until the chosen kernel call
// made with interrupts enabled; masked calls do not count, and unmasking is
// itself such a call.
void log_tick(unsigned long) { printk("T"); }

TEST_F(KernelTest, APendingTickLandsAtTheChosenInterruptibleCall) {
  struct Case {
    unsigned n;
    std::string expect;
  };
  // For n = 2 the printk of "a" is the first call that counts and the tick lands in the second,
  // ahead of its own text: "aTbc". With n = 0 no call is chosen, so the log stays "abc".
  for (const Case& c : {Case{1, "Tabc"}, Case{2, "aTbc"}, Case{3, "abTc"}, Case{0, "abc"}}) {
    // The round before leaves its text waiting without a newline; clear_log pushes it out of view
    // so that each round reads only its own.
    k.clear_log();
    timer_list t;
    init_timer(&t);
    t.function = log_tick;
    t.expires = jiffies + 1;
    add_timer(&t);
    k.raise_clock(1, c.n);
    printk("a");
    printk("b");
    printk("c");
    EXPECT_EQ(k.log(), c.expect) << "n=" << c.n;
    // Delivers the tick still waiting when n = 0. The timer lives on this round's stack, so it
    // must be off the kernel's hands before the round ends.
    k.advance(0);
    EXPECT_FALSE(timer_pending(&t));
  }
}

TEST_F(KernelTest, APendingTickWaitsWhileMaskedAndLandsAtUnmask) {
  timer_list t;
  init_timer(&t);
  t.function = log_tick;
  t.expires = jiffies + 1;
  add_timer(&t);
  unsigned long flags;
  local_irq_save(flags);
  // The first call that counts is chosen while interrupts are masked, so both prints pass without
  // the tick and local_irq_restore is the one that takes it, giving "abTc".
  k.raise_clock(1, 1);
  printk("a");
  printk("b");
  local_irq_restore(flags);
  printk("c");
  EXPECT_EQ(k.log(), "abTc");
}

// As a callback would that took its flags from outside the callback.
void leave_unmasked(unsigned long) { local_irq_restore(1UL); }

// Shared by the cases below, whose actions and callbacks are plain functions that capture nothing;
// the loop sets both up again before each case.
spinlock_t g_lock;
struct semaphore g_sem;
void sleep_in_callback(unsigned long) { kfree(kmalloc(8, GFP_KERNEL)); }
// Gives the semaphore back, so the sleep in a callback remains the single fault.
void down_in_callback(unsigned long) {
  down(&g_sem);
  up(&g_sem);
}
// On the device it would spin for ever, so it never gets to unlock.
void lock_in_callback(unsigned long) { spin_lock(&g_lock); }

// Runs fn as a module's init, so that what it leaves held is seen when
// init returns to the loader.
void run_as_init(Kernel& k, int (*fn)()) {
  static struct module mod;
  // The exit function is null, so this module must never go to unload, which calls it without a
  // check.
  const ModuleRef m{"holder", fn, nullptr, &mod, "GPL", nullptr};
  // What init leaves held is recorded as misuse but does not fail the load, since init itself
  // returned 0.
  EXPECT_EQ(k.load(m), 0);
}
int init_keeping_spinlock() {
  spin_lock(&g_lock);
  return 0;
}
int init_keeping_semaphore() {
  down(&g_sem);
  return 0;
}

void run_callback(Kernel& k, void (*fn)(unsigned long)) {
  // Static storage keeps the timer valid after this function returns. Due one tick ahead, it has
  // run by the time advance(1) is done.
  static timer_list t;
  arm_timer(t, fn);
  k.advance(1);
}

TEST_F(KernelTest, MisuseIsRecorded) {
  struct Case {
    const char* name;
    void (*act)(Kernel&);
    const char* expect;
  };
  // Each action must cause exactly one violation whose text contains expect, so an action also
  // undoes whatever would raise a second one. Timers given record as their function must never get
  // to run.
  const std::vector<Case> cases = {
      {"sleeping allocation while masked",
       [](Kernel&) {
         unsigned long f;
         local_irq_save(f);
         kfree(kmalloc(8, GFP_KERNEL));
         local_irq_restore(f);
       },
       "kmalloc(GFP_KERNEL) may sleep"},
      {"user copy while masked",
       [](Kernel&) {
         char dst[4], src[4] = {};
         unsigned long f;
         local_irq_save(f);
         (void)copy_to_user(dst, src, 4);
         local_irq_restore(f);
       },
       "copy_to_user may sleep"},
      {"timer never initialised",
       [](Kernel&) {
         timer_list t;
         // Zeroed so that its content is known, yet it has not been through init_timer.
         std::memset(&t, 0, sizeof t);
         t.function = record;
         add_timer(&t);
       },
       "init_timer never set up"},
      {"timer added twice",
       [](Kernel&) {
         static timer_list t;
         init_timer(&t);
         t.function = record;
         add_timer(&t);
         add_timer(&t);
         // Taken off so that the static timer is not left pending when this case's kernel goes
         // away.
         del_timer(&t);
       },
       "add_timer on a pending timer"},
      {"freeing a pending timer",
       [](Kernel& k) {
         auto* t = static_cast<timer_list*>(kmalloc(sizeof(timer_list), GFP_KERNEL));
         init_timer(t);
         t->function = record;
         t->expires = jiffies + 1;
         add_timer(t);
         kfree(t);
         k.advance(5);  // and nothing runs on the freed block
       },
       "kfree of a block holding a pending timer"},
      {"double free",
       [](Kernel&) {
         void* p = kmalloc(4, GFP_ATOMIC);
         // This free is proper and takes the block off the books; the second one is the misuse.
         kfree(p);
         kfree(p);
       },
       "kfree of memory kmalloc did not hand out"},
      {"callback unmasks",
       [](Kernel& k) {
         static timer_list t;
         init_timer(&t);
         t.function = leave_unmasked;
         t.expires = jiffies + 1;
         add_timer(&t);
         k.advance(1);
       },
       "timer callback returned with interrupts enabled"},
      {"restore with made-up flags", [](Kernel&) { local_irq_restore(12345UL); }, "flags local_irq_save did not give"},
      {"sleeping allocation under a spinlock",
       [](Kernel&) {
         // Interrupts stay enabled here, so the message has to name the spinlock and not the
         // masking.
         spin_lock(&g_lock);
         kfree(kmalloc(8, GFP_KERNEL));
         spin_unlock(&g_lock);
       },
       "kmalloc(GFP_KERNEL) may sleep but was called holding a spinlock"},
      {"down under a spinlock",
       [](Kernel&) {
         unsigned long f;
         spin_lock_irqsave(&g_lock, f);
         // The misuse is recorded but the semaphore is still taken. The up below therefore has a
         // holder to release and adds no violation of its own.
         down(&g_sem);
         spin_unlock_irqrestore(&g_lock, f);
         up(&g_sem);
       },
       "down may sleep but was called holding a spinlock"},
      {"sleeping allocation in a callback", [](Kernel& k) { run_callback(k, sleep_in_callback); },
       "may sleep but was called in a timer callback"},
      {"down in a callback", [](Kernel& k) { run_callback(k, down_in_callback); },
       "down may sleep but was called in a timer callback"},
      {"spinlock taken twice", [](Kernel&) {
         spin_lock(&g_lock);
         // Reported instead of spinning for ever, so the test goes on; a single unlock then ends
         // the case.
         spin_lock(&g_lock);
         spin_unlock(&g_lock);
       }, "already holds: deadlock"},
      {"unlock without lock", [](Kernel&) { spin_unlock(&g_lock); }, "spin_unlock of a lock nobody holds"},
      {"spinlock never initialised",
       [](Kernel&) {
         spinlock_t raw;
         std::memset(&raw, 0, sizeof raw);
         spin_lock(&raw);
       },
       "spin_lock_init never set up"},
      {"the tick takes a lock the interrupted code holds unmasked",
       [](Kernel& k) {
         static timer_list t;
         arm_timer(t, lock_in_callback);
         // spin_lock is the first call that counts and printk the second, so the tick lands while
         // the lock is held with interrupts enabled.
         k.raise_clock(1, 2);
         spin_lock(&g_lock);
         printk("the tick lands here");
         spin_unlock(&g_lock);
       },
       "deadlock (take it with spin_lock_irqsave)"},
      {"del_timer_sync under a spinlock",
       [](Kernel&) {
         unsigned long f;
         timer_list t;
         // Set up but never armed, so the held spinlock alone is what del_timer_sync can object
         // to.
         init_timer(&t);
         spin_lock_irqsave(&g_lock, f);
         del_timer_sync(&t);
         spin_unlock_irqrestore(&g_lock, f);
       },
       "del_timer_sync holding a spinlock"},
      {"up without down", [](Kernel&) { up(&g_sem); }, "up on a semaphore nobody holds"},
      {"down twice by one process", [](Kernel&) {
         down(&g_sem);
         // A real process would wait here for itself; the model records that and returns, and one
         // up is enough afterwards.
         down(&g_sem);
         up(&g_sem);
       }, "on a semaphore this process holds: deadlock"},
      {"init returns holding a spinlock", [](Kernel& k) { run_as_init(k, init_keeping_spinlock); },
       "a spinlock left held after module init"},
      {"init returns holding a semaphore", [](Kernel& k) { run_as_init(k, init_keeping_semaphore); },
       "a semaphore left held after module init"},
  };
  for (const Case& c : cases) {
    // A new kernel for each case starts with no violations, and being built last it takes over
    // from k as the current one.
    Kernel k2;
    g_fired.clear();
    // Some cases return with the lock or the semaphore still held, so both are made free again for
    // the next.
    spin_lock_init(&g_lock);
    sema_init(&g_sem, 1);
    c.act(k2);
    // Stops at the first wrong count, because the next line reads violation 0.
    ASSERT_EQ(k2.violations().size(), 1u) << c.name;
    EXPECT_NE(k2.violations()[0].find(c.expect), std::string::npos) << c.name << ": " << k2.violations()[0];
    EXPECT_TRUE(g_fired.empty()) << c.name;
  }
}

TEST_F(KernelTest, KmallocFailsOnlyTheChosenCallAndHandsOutUnzeroedMemory) {
  // Counts from the next call: a succeeds, b gets NULL, and c succeeds since the failure is used
  // up. The failed call still counts, hence three calls but two live blocks.
  k.fail_kmalloc(2);
  void* a = kmalloc(16, GFP_KERNEL);
  void* b = kmalloc(16, GFP_KERNEL);
  void* c = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  ASSERT_NE(c, nullptr);
  // Fresh memory holds a nonzero pattern, so a module that relies on zeroed memory shows itself.
  EXPECT_NE(static_cast<unsigned char*>(c)[0], 0);
  EXPECT_EQ(k.live_allocations(), 2u);
  EXPECT_EQ(k.kmalloc_calls(), 3u);
  kfree(a);
  kfree(c);
  // Freeing NULL is allowed and adds no violation.
  kfree(nullptr);
  EXPECT_EQ(k.live_allocations(), 0u);
  EXPECT_TRUE(k.violations().empty());
}

TEST_F(KernelTest, ASleepingAllocationLetsAnotherProcessRunFirst) {
  std::vector<std::string> order;
  // The hook waits through the GFP_ATOMIC call and runs inside the first GFP_KERNEL one, before it
  // returns; hence "other" sits between "atomic" and "kernel".
  k.at_next_sleep([&] { order.push_back("other"); });
  void* p = kmalloc(4, GFP_ATOMIC);  // does not sleep
  order.push_back("atomic");
  void* q = kmalloc(4, GFP_KERNEL);
  order.push_back("kernel");
  kfree(kmalloc(4, GFP_KERNEL));  // the hook ran once only
  EXPECT_EQ(order, (std::vector<std::string>{"atomic", "other", "kernel"}));
  kfree(p);
  kfree(q);
}

TEST_F(KernelTest, TheHookRunsAtTheChosenSleep) {
  std::vector<std::string> order;
  char src[1] = {'x'}, dst[1];
  // Picks the third sleep from now. The hook runs inside the third copy, before that copy returns
  // and "3" is noted. The fourth copy still counts as a sleep though no hook is left.
  k.at_next_sleep([&] { order.push_back("other"); }, 3);
  for (const char* step : {"1", "2", "3", "4"}) {
    ASSERT_EQ(copy_to_user(dst, src, 1), 0u);
    order.push_back(step);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "other", "3", "4"}));
  EXPECT_EQ(k.sleeps(), 4u);
}

// A semaphore counts; a process that runs while the holder sleeps and wants
// it cannot wait in the model (the holder is further down its stack), so
// down_interruptible hands it -EINTR as a signal would.
TEST_F(KernelTest, SemaphoresCountAndAWaiterThatCannotSleepIsInterrupted) {
  struct semaphore sem;
  // Starts at 2. The first down leaves 1, which the other process takes and gives back; the first
  // trylock then takes it, leaving 0 for the second trylock and for the other process's next try.
  sema_init(&sem, 2);
  EXPECT_EQ(down_interruptible(&sem), 0);
  int other = 1;
  const auto other_process = [&] {
    other = down_interruptible(&sem);
    // Only a successful down may be paired with an up; after -EINTR nothing is held.
    if (other == 0) up(&sem);
  };
  char src[1] = {0}, dst[1];
  k.at_next_sleep(other_process);
  EXPECT_EQ(copy_to_user(dst, src, 1), 0u);  // sleeps: the other process runs
  EXPECT_EQ(other, 0);                       // one was left for it
  EXPECT_EQ(down_trylock(&sem), 0);
  // down_trylock answers 1 when it fails to take the semaphore, without sleeping.
  EXPECT_EQ(down_trylock(&sem), 1);
  k.at_next_sleep(other_process);
  EXPECT_EQ(copy_to_user(dst, src, 1), 0u);
  EXPECT_EQ(other, -EINTR);
  // The refused wait is counted apart from the violations, which stay empty.
  EXPECT_EQ(k.interrupted_waits(), 1u);
  // Two ups for the two counts this process still holds, from the first down and the successful
  // trylock.
  up(&sem);
  up(&sem);
  EXPECT_TRUE(k.violations().empty()) << k.violations()[0];
}

// On the one processor spin_lock_irqsave is the masking: a pending tick
// waits for spin_unlock_irqrestore.
TEST_F(KernelTest, SpinLockIrqsaveHoldsOffTheTickUntilTheUnlock) {
  spinlock_t lock = SPIN_LOCK_UNLOCKED;
  timer_list t;
  arm_timer(t, log_tick);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  // The first call that counts is chosen, but the print below is masked, so the tick lands in the
  // unlock: "aTb".
  k.raise_clock(1, 1);
  printk("a");
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irqrestore(&lock, flags);
  printk("b");
  EXPECT_EQ(k.log(), "aTb");
  EXPECT_FALSE(irqs_disabled());
  EXPECT_TRUE(k.violations().empty()) << k.violations()[0];
}

// The threaded mode: callbacks run on the model's interrupt thread, still
// masked and still checked, at their due tick. What they record is read
// after the thread is stopped: nothing else orders it for ThreadSanitizer.
std::vector<std::thread::id> g_threads;
std::vector<unsigned long> g_at;
// Notes the thread and the tick before record adds the data and the mask, so one run fills all
// four vectors.
void record_thread(unsigned long data) {
  g_threads.push_back(std::this_thread::get_id());
  g_at.push_back(static_cast<unsigned long>(jiffies));
  record(data);
}

TEST_F(KernelTest, TheInterruptThreadRunsTheCallbacks) {
  g_threads.clear();
  g_at.clear();
  timer_list t, slept;
  arm_timer(t, record_thread, 5, 3);
  // Due at the first tick; its sleeping allocation must be caught on the interrupt thread just as
  // on the caller's.
  arm_timer(slept, sleep_in_callback);
  const unsigned long start = k.jiffies();
  k.start_interrupt_thread();
  EXPECT_TRUE(k.threaded());
  k.advance(2);
  k.advance(1);
  // Brings the total to 2 + 1 + 4 = 7 ticks. The recording timer was due at the third, so it has
  // already run by here.
  k.post_ticks(4);
  k.settle();
  k.stop_interrupt_thread();
  EXPECT_FALSE(k.threaded());
  EXPECT_EQ(k.jiffies(), start + 7);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{5});
  EXPECT_EQ(g_at, std::vector<unsigned long>{start + 3});
  ASSERT_EQ(g_threads.size(), 1u);
  EXPECT_NE(g_threads[0], std::this_thread::get_id());
  EXPECT_EQ(g_masked, std::vector<bool>{true});
  // The one violation comes from the timer that slept; the recording timer adds none.
  ASSERT_EQ(k.violations().size(), 1u);
  EXPECT_NE(k.violations()[0].find("in a timer callback"), std::string::npos) << k.violations()[0];
}

TEST_F(KernelTest, PrintkKeepsTheTextAndItsLevelPrefix) {
  printk(KERN_INFO "input: %s, phys %s  attached\n", "Orvo Keyboard", "orvokbd/input");
  printk("Memory Allocation %d Bytes Scuuess!!\n", 32802);
  // Has no newline, so log_lines shows it as the unfinished last line. It must come back in one
  // piece, which a kLineMax below 600 would break.
  std::string long_text(600, 'x');
  printk("%s", long_text.c_str());
  EXPECT_EQ(k.log_lines(), (std::vector<std::string>{"<6>input: Orvo Keyboard, phys orvokbd/input  attached",
                                                       "Memory Allocation 32802 Bytes Scuuess!!", long_text}));
}

TEST_F(KernelTest, UdelayAddsToTheVirtualMicrosecondCount) {
  udelay(1000);
  mdelay(2);
  // 1000 us and 2 ms add up to 3000, and each delay leaves one entry in the trace.
  EXPECT_EQ(k.usecs(), 3000u);
  EXPECT_EQ(k.io_trace().size(), 2u);
}

// A bus that remembers what reached it.
struct FakeBus : vboard::Bus {
  // Returns all 32 bits whatever the width, so cutting the value down is left to the port code:
  // inb must give 0x78, the low byte. The value is noted as 0 for reads.
  uint32_t read(uint32_t addr, unsigned width) override {
    seen.push_back({IoAccess::kRead, width, addr, 0});
    return 0x12345678;
  }
  void write(uint32_t addr, unsigned width, uint32_t value) override {
    seen.push_back({IoAccess::kWrite, width, addr, value});
  }
  std::vector<IoAccess> seen;
};

TEST(KernelIo, PortAccessReachesTheBusAtTheKseg1Address) {
  // Declared before the kernel that is given its address, so it is destroyed after it.
  FakeBus bus;
  Kernel k(&bus);
  EXPECT_EQ(inl(0xB1900110), 0x12345678u);
  EXPECT_EQ(inb(0xBA000088), 0x78u);
  // The value comes first and the address second.
  outl(0xFE2C00C0, 0xB4001010);
  outb(0xFD, 0xBA000008);
  const std::vector<IoAccess> at_bus = {{IoAccess::kRead, 4, 0xB1900110, 0},
                                        {IoAccess::kRead, 1, 0xBA000088, 0},
                                        {IoAccess::kWrite, 4, 0xB4001010, 0xFE2C00C0},
                                        {IoAccess::kWrite, 1, 0xBA000008, 0xFD}};
  EXPECT_EQ(bus.seen, at_bus);
  // The trace differs from the bus's own list in the reads: it holds the value the caller got,
  // already cut to the width. The writes are the same in both.
  const std::vector<IoAccess> traced = {{IoAccess::kRead, 4, 0xB1900110, 0x12345678},
                                        {IoAccess::kRead, 1, 0xBA000088, 0x78},
                                        at_bus[2], at_bus[3]};
  EXPECT_EQ(k.io_trace(), traced);
  EXPECT_EQ(format(traced[0]), "in32 0xB1900110 -> 0x12345678");
}

TEST(KernelIo, PortAccessWithoutABusIsMisuse) {
  // No bus is given, so the read has nowhere to go; it still returns, and leaves one violation.
  Kernel k;
  (void)inl(0xB1900110);
  EXPECT_EQ(k.violations().size(), 1u);
}

TEST_F(KernelTest, AccessOkRefusesForbiddenRangesAndPageZero) {
  char buf[64] = {};
  // Forbids bytes 32 to 39 of the buffer.
  k.forbid_user(buf + 32, 8);
  struct Case {
    const void* addr;
    unsigned long len;
    int ok;
  };
  // Length 32 ends just before the forbidden bytes and 33 touches the first; 39 is the last of
  // them, and 40 + 24 reaches the buffer's end. An empty range passes anywhere, even at null or
  // inside the forbidden bytes.
  const std::vector<Case> cases = {
      {buf, 32, 1},      {buf, 33, 0},       {buf + 39, 1, 0}, {buf + 40, 24, 1},
      {nullptr, 1, 0},   {nullptr, 0, 1},    {buf + 36, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(access_ok(VERIFY_WRITE, c.addr, c.len) != 0, c.ok != 0)
        << static_cast<const char*>(c.addr) - buf << "+" << c.len;
}

TEST_F(KernelTest, CopiesStopAtUnmappedUserMemory) {
  char user[16];
  std::memset(user, '.', sizeof user);
  // Unmaps bytes 5 to 8. The copies return how many bytes did not get through, so 8 asked with 5
  // done gives 3.
  k.unmap_user(user + 5, 4);
  const char src[] = "abcdefgh";
  EXPECT_EQ(copy_to_user(user, src, 8), 3u);  // 5 bytes got through
  EXPECT_EQ(std::string(user, 8), "abcde...");
  char got[8];
  std::memset(got, '#', sizeof got);
  // Starts at byte 2, so bytes 2, 3 and 4 arrive before the gap and 6 - 3 = 3 are left over.
  EXPECT_EQ(copy_from_user(got, user + 2, 6), 3u);
  EXPECT_EQ(std::string(got, 6), std::string("cde\0\0\0", 6));  // the rest zeroed
  // Byte 9 is the first past the gap, and 7 bytes end exactly at the buffer's end.
  EXPECT_EQ(copy_to_user(user + 9, src, 7), 0u);
  // Forbidden differs from unmapped: one forbidden byte refuses the whole copy, so all 4 bytes are
  // left over and nothing is written.
  k.forbid_user(user, 1);
  EXPECT_EQ(copy_to_user(user, src, 4), 4u);
  EXPECT_EQ(user[0], 'a');
  k.clear_user_faults();
  EXPECT_EQ(copy_to_user(user, src, 4), 0u);
}

TEST_F(KernelTest, GetAndPutUserGiveEfaultAndConvertTheValue) {
  // 0x88 is negative in a signed char; read into an unsigned char it must still be 0x88.
  const char user[2] = {static_cast<char>(0x88), 0};
  unsigned char c = 0;
  EXPECT_EQ(get_user(c, user), 0);
  EXPECT_EQ(c, 0x88);
  k.unmap_user(user + 1, 1);
  // Set to a nonzero value so that the 0 below proves the failed get_user cleared it.
  c = 7;
  EXPECT_EQ(get_user(c, user + 1), -EFAULT);
  EXPECT_EQ(c, 0);
  unsigned short out[1] = {0};
  EXPECT_EQ(put_user(static_cast<unsigned short>(0xBEEF), out), 0);
  EXPECT_EQ(out[0], 0xBEEF);
}

TEST(KernelCurrent, TheCurrentKernelOwnsJiffies) {
  Kernel a(nullptr, 100);
  // Built last, so it takes over as current and jiffies shows its count, while a keeps its own.
  Kernel b(nullptr, 5000);
  EXPECT_EQ(Kernel::current(), &b);
  EXPECT_EQ(jiffies, 5000u);
  a.make_current();
  a.advance(1);
  EXPECT_EQ(jiffies, 101u);
  b.advance(1);  // not current: its clock moves, the variable stays
  EXPECT_EQ(jiffies, 101u);
  EXPECT_EQ(b.jiffies(), 5001u);
}

}  // namespace
}  // namespace vkernel
