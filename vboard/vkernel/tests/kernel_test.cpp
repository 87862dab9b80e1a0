// The kernel model's time, interrupt, memory, log, user-copy and port rules,
// driven through the same C entry points a module calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "vboard/clock.h"
#include "vkernel/kernel.h"

namespace vkernel {
namespace {

// Records which timers ran, in order, and whether interrupts were masked.
std::vector<unsigned long> g_fired;
std::vector<bool> g_masked;
void record(unsigned long data) {
  g_fired.push_back(data);
  g_masked.push_back(irqs_disabled() != 0);
}

// A timer due `in` ticks from now.
void arm_timer(timer_list& t, void (*fn)(unsigned long), unsigned long data = 0, unsigned long in = 1) {
  init_timer(&t);
  t.function = fn;
  t.data = data;
  t.expires = jiffies + in;
  add_timer(&t);
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fired.clear();
    g_masked.clear();
  }
  void arm(timer_list& t, unsigned long data, unsigned long in) { arm_timer(t, record, data, in); }
  Standalone box_;
  Kernel& k = box_.kernel;
};

TEST_F(KernelTest, TimersRunOnlyWhenTheClockReachesThem) {
  timer_list t;
  arm(t, 1, 10);
  EXPECT_TRUE(timer_pending(&t));
  k.time().advance(9);
  EXPECT_TRUE(g_fired.empty());
  k.time().advance(1);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{1});
  EXPECT_FALSE(timer_pending(&t));
  k.time().advance(100);
  EXPECT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(jiffies, k.time().jiffies());
}

TEST_F(KernelTest, DueTimersRunByExpiryThenByArming) {
  timer_list a, b, c, d;
  arm(a, 'a', 3);
  arm(b, 'b', 1);
  arm(c, 'c', 3);
  arm(d, 'd', 2);
  k.time().raise_clock(5, 0);
  k.time().advance(0);
  EXPECT_EQ(g_fired, (std::vector<unsigned long>{'b', 'd', 'a', 'c'}));
}

// Where the machine's clock stood as each callback ran.
vboard::Clock* g_clock = nullptr;
std::vector<int64_t> g_clock_at;
void note_clock(unsigned long) { g_clock_at.push_back(g_clock->now()); }

TEST_F(KernelTest, CallbacksRunWithTheClockAtTheirOwnTickInOneLongMove) {
  g_clock = &box_.clock;
  g_clock_at.clear();
  const int64_t start = box_.clock.now();
  timer_list a, b;
  arm_timer(a, note_clock, 0, 3);
  arm_timer(b, note_clock, 0, 7);
  box_.clock.sleep(50 * Time::kTickNs);  // the code under test sleeps half a second
  EXPECT_EQ(g_clock_at, (std::vector<int64_t>{start + 3 * Time::kTickNs, start + 7 * Time::kTickNs}));
  EXPECT_EQ(box_.clock.now(), start + 50 * Time::kTickNs);
  EXPECT_EQ(k.time().jiffies(), k.time().boot_jiffies() + 50);
}

TEST_F(KernelTest, CallbacksRunMasked) {
  timer_list t;
  arm(t, 1, 1);
  k.time().advance(1);
  ASSERT_EQ(g_masked.size(), 1u);
  EXPECT_TRUE(g_masked[0]);
  EXPECT_TRUE(k.sched().irqs_enabled());
  EXPECT_TRUE(k.violations().empty());
}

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
  k.time().advance(3);
  EXPECT_EQ(g_rearm_runs, 3);
  del_timer(&g_rearming);
}

TEST(KernelClock, TimersSurviveTheWrapOfJiffies) {
  Standalone box(nullptr, ULONG_MAX - 4);
  Kernel& k = box.kernel;
  g_fired.clear();
  timer_list t;
  init_timer(&t);
  t.function = record;
  t.data = 7;
  t.expires = jiffies + 10;  // wraps past zero
  add_timer(&t);
  k.time().advance(9);
  EXPECT_TRUE(g_fired.empty());
  k.time().advance(1);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{7});
  EXPECT_EQ(k.time().jiffies(), 5u);
}

TEST_F(KernelTest, DelAndModTimerReportWhetherItWasPending) {
  timer_list t;
  arm(t, 1, 10);
  EXPECT_EQ(mod_timer(&t, jiffies + 20), 1);
  k.time().advance(10);
  EXPECT_TRUE(g_fired.empty());
  EXPECT_EQ(del_timer(&t), 1);
  EXPECT_EQ(del_timer_sync(&t), 0);
  k.time().advance(20);
  EXPECT_TRUE(g_fired.empty());
  EXPECT_EQ(mod_timer(&t, jiffies + 1), 0);
  k.time().advance(1);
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
  for (const Case& c : {Case{1, "Tabc"}, Case{2, "aTbc"}, Case{3, "abTc"}, Case{0, "abc"}}) {
    k.clear_log();
    timer_list t;
    init_timer(&t);
    t.function = log_tick;
    t.expires = jiffies + 1;
    add_timer(&t);
    k.time().raise_clock(1, c.n);
    printk("a");
    printk("b");
    printk("c");
    EXPECT_EQ(k.log(), c.expect) << "n=" << c.n;
    k.time().advance(0);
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
  k.time().raise_clock(1, 1);
  printk("a");
  printk("b");
  local_irq_restore(flags);
  printk("c");
  EXPECT_EQ(k.log(), "abTc");
}

// As a callback would that took its flags from outside the callback.
void leave_unmasked(unsigned long) { local_irq_restore(1UL); }

spinlock_t g_lock;
struct semaphore g_sem;
void sleep_in_callback(unsigned long) { kfree(kmalloc(8, GFP_KERNEL)); }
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
  const ModuleRef m{"holder", fn, nullptr, &mod, "GPL", nullptr};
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
  static timer_list t;
  arm_timer(t, fn);
  k.time().advance(1);
}

TEST_F(KernelTest, MisuseIsRecorded) {
  struct Case {
    const char* name;
    void (*act)(Kernel&);
    const char* expect;
  };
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
         k.time().advance(5);  // and nothing runs on the freed block
       },
       "kfree of a block holding a pending timer"},
      {"double free",
       [](Kernel&) {
         void* p = kmalloc(4, GFP_ATOMIC);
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
         k.time().advance(1);
       },
       "timer callback returned with interrupts enabled"},
      {"restore with made-up flags", [](Kernel&) { local_irq_restore(12345UL); }, "flags local_irq_save did not give"},
      {"sleeping allocation under a spinlock",
       [](Kernel&) {
         spin_lock(&g_lock);
         kfree(kmalloc(8, GFP_KERNEL));
         spin_unlock(&g_lock);
       },
       "kmalloc(GFP_KERNEL) may sleep but was called holding a spinlock"},
      {"down under a spinlock",
       [](Kernel&) {
         unsigned long f;
         spin_lock_irqsave(&g_lock, f);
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
         k.time().raise_clock(1, 2);
         spin_lock(&g_lock);
         printk("the tick lands here");
         spin_unlock(&g_lock);
       },
       "deadlock (take it with spin_lock_irqsave)"},
      {"del_timer_sync under a spinlock",
       [](Kernel&) {
         unsigned long f;
         timer_list t;
         init_timer(&t);
         spin_lock_irqsave(&g_lock, f);
         del_timer_sync(&t);
         spin_unlock_irqrestore(&g_lock, f);
       },
       "del_timer_sync holding a spinlock"},
      {"up without down", [](Kernel&) { up(&g_sem); }, "up on a semaphore nobody holds"},
      {"down twice by one process", [](Kernel&) {
         down(&g_sem);
         down(&g_sem);
         up(&g_sem);
       }, "on a semaphore this process holds: deadlock"},
      {"init returns holding a spinlock", [](Kernel& k) { run_as_init(k, init_keeping_spinlock); },
       "a spinlock left held after module init"},
      {"init returns holding a semaphore", [](Kernel& k) { run_as_init(k, init_keeping_semaphore); },
       "a semaphore left held after module init"},
  };
  for (const Case& c : cases) {
    Standalone box2;
    Kernel& k2 = box2.kernel;
    g_fired.clear();
    spin_lock_init(&g_lock);
    sema_init(&g_sem, 1);
    c.act(k2);
    ASSERT_EQ(k2.violations().size(), 1u) << c.name;
    EXPECT_NE(k2.violations()[0].find(c.expect), std::string::npos) << c.name << ": " << k2.violations()[0];
    EXPECT_TRUE(g_fired.empty()) << c.name;
  }
}

TEST_F(KernelTest, KmallocFailsOnlyTheChosenCallAndHandsOutUnzeroedMemory) {
  k.memory().fail_next(2);
  void* a = kmalloc(16, GFP_KERNEL);
  void* b = kmalloc(16, GFP_KERNEL);
  void* c = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(static_cast<unsigned char*>(c)[0], 0);
  EXPECT_EQ(k.memory().live(), 2u);
  EXPECT_EQ(k.memory().calls(), 3u);
  kfree(a);
  kfree(c);
  kfree(nullptr);
  EXPECT_EQ(k.memory().live(), 0u);
  EXPECT_TRUE(k.violations().empty());
}

// The allocator on its own, with no kernel around it: kfree hands each
// block it takes back to every observer, in the order they came, before
// the memory goes; what it never handed out reaches none of them.
TEST(KernelMemory, KfreePublishesEachBlockToItsObserversBeforeItGoes) {
  vboard::EventLog log;
  vboard::Clock clock{vboard::Clock::Mode::kVirtual, &log};
  Locks locks;
  Record record(clock, log, locks.model, [&clock] { return clock.now(); });
  Sched sched(locks, record);
  Memory memory(locks, record, sched);
  std::vector<std::string> seen;
  const auto observe = [&](const char* who) {
    return [&seen, &memory, who](uintptr_t begin, uintptr_t end) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(begin);
      seen.push_back(std::string(who) + " " + std::to_string(end - begin) + " " + std::to_string(bytes[end - begin - 1]) +
                     " " + std::to_string(memory.live()));
    };
  };
  memory.on_freed(observe("first"));
  memory.on_freed(observe("second"));

  auto* p = static_cast<unsigned char*>(memory.kmalloc(24, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  p[23] = 7;
  memory.kfree(p);
  EXPECT_EQ(seen, (std::vector<std::string>{"first 24 7 1", "second 24 7 1"}));
  EXPECT_EQ(memory.live(), 0u);

  seen.clear();
  memory.kfree(p);  // freed twice
  int on_stack = 0;
  memory.kfree(&on_stack);
  memory.kfree(nullptr);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(record.violations().size(), 2u);
}

TEST_F(KernelTest, ASleepingAllocationLetsAnotherProcessRunFirst) {
  std::vector<std::string> order;
  k.sched().at_next_sleep([&] { order.push_back("other"); });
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
  k.sched().at_next_sleep([&] { order.push_back("other"); }, 3);
  for (const char* step : {"1", "2", "3", "4"}) {
    ASSERT_EQ(copy_to_user(dst, src, 1), 0u);
    order.push_back(step);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "other", "3", "4"}));
  EXPECT_EQ(k.sched().sleeps(), 4u);
}

// A semaphore counts; a process that runs while the holder sleeps and wants
// it cannot wait in the model (the holder is further down its stack), so
// down_interruptible hands it -EINTR as a signal would.
TEST_F(KernelTest, SemaphoresCountAndAWaiterThatCannotSleepIsInterrupted) {
  struct semaphore sem;
  sema_init(&sem, 2);
  EXPECT_EQ(down_interruptible(&sem), 0);
  int other = 1;
  const auto other_process = [&] {
    other = down_interruptible(&sem);
    if (other == 0) up(&sem);
  };
  char src[1] = {0}, dst[1];
  k.sched().at_next_sleep(other_process);
  EXPECT_EQ(copy_to_user(dst, src, 1), 0u);  // sleeps: the other process runs
  EXPECT_EQ(other, 0);                       // one was left for it
  EXPECT_EQ(down_trylock(&sem), 0);
  EXPECT_EQ(down_trylock(&sem), 1);
  k.sched().at_next_sleep(other_process);
  EXPECT_EQ(copy_to_user(dst, src, 1), 0u);
  EXPECT_EQ(other, -EINTR);
  EXPECT_EQ(k.sched().interrupted_waits(), 1u);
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
  k.time().raise_clock(1, 1);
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
  arm_timer(slept, sleep_in_callback);
  const unsigned long start = k.time().jiffies();
  k.time().start_interrupt_thread();
  EXPECT_TRUE(k.time().threaded());
  k.time().advance(2);
  k.time().advance(1);
  k.time().post_ticks(4);
  k.time().settle();
  k.time().stop_interrupt_thread();
  EXPECT_FALSE(k.time().threaded());
  EXPECT_EQ(k.time().jiffies(), start + 7);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{5});
  EXPECT_EQ(g_at, std::vector<unsigned long>{start + 3});
  ASSERT_EQ(g_threads.size(), 1u);
  EXPECT_NE(g_threads[0], std::this_thread::get_id());
  EXPECT_EQ(g_masked, std::vector<bool>{true});
  ASSERT_EQ(k.violations().size(), 1u);
  EXPECT_NE(k.violations()[0].find("in a timer callback"), std::string::npos) << k.violations()[0];
}

TEST_F(KernelTest, PrintkKeepsTheTextAndItsLevelPrefix) {
  printk(KERN_INFO "input: %s, phys %s  attached\n", "Orvo Keyboard", "orvokbd/input");
  printk("Memory Allocation %d Bytes Scuuess!!\n", 32802);
  std::string long_text(600, 'x');
  printk("%s", long_text.c_str());
  EXPECT_EQ(k.log_lines(), (std::vector<std::string>{"<6>input: Orvo Keyboard, phys orvokbd/input  attached",
                                                       "Memory Allocation 32802 Bytes Scuuess!!", long_text}));
}

// A module printing pieces of a line for ever: whole pieces of the line
// reach the record as they fill, nothing of the text is lost.
TEST_F(KernelTest, ALineThatNeverEndsGoesToTheRecordInPieces) {
  std::string text;
  for (int i = 0; i < 2500; ++i) {
    const std::string piece = std::to_string(i) + ',';
    printk("%s", piece.c_str());
    text += piece;
  }
  const std::vector<std::string> lines = k.log_lines();
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), Record::kLineMax);
    joined += line;
  }
  EXPECT_EQ(joined, text);
}

TEST_F(KernelTest, UdelayAddsToTheVirtualMicrosecondCount) {
  udelay(1000);
  mdelay(2);
  EXPECT_EQ(k.ports().usecs(), 3000u);
  EXPECT_EQ(k.ports().trace().size(), 2u);
}

// A bus that remembers what reached it.
struct FakeBus : vboard::Bus {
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
  FakeBus bus;
  Standalone box(&bus);
  Kernel& k = box.kernel;
  EXPECT_EQ(inl(0xB1900110), 0x12345678u);
  EXPECT_EQ(inb(0xBA000088), 0x78u);
  outl(0xFE2C00C0, 0xB4001010);
  outb(0xFD, 0xBA000008);
  const std::vector<IoAccess> at_bus = {{IoAccess::kRead, 4, 0xB1900110, 0},
                                        {IoAccess::kRead, 1, 0xBA000088, 0},
                                        {IoAccess::kWrite, 4, 0xB4001010, 0xFE2C00C0},
                                        {IoAccess::kWrite, 1, 0xBA000008, 0xFD}};
  EXPECT_EQ(bus.seen, at_bus);
  const std::vector<IoAccess> traced = {{IoAccess::kRead, 4, 0xB1900110, 0x12345678},
                                        {IoAccess::kRead, 1, 0xBA000088, 0x78},
                                        at_bus[2], at_bus[3]};
  EXPECT_EQ(k.ports().trace(), traced);
  EXPECT_EQ(format(traced[0]), "in32 0xB1900110 -> 0x12345678");
}

// A module polling the ports for ever: the trace keeps the newest
// accesses, in order.
TEST(KernelIo, TheTraceKeepsTheNewestAccesses) {
  FakeBus bus;
  Standalone box(&bus);
  const uint32_t writes = 3 * Ports::kTraced;
  for (uint32_t i = 0; i < writes; ++i) outl(i, 0xB4001010);
  const std::vector<IoAccess>& trace = box.kernel.ports().trace();
  ASSERT_LE(trace.size(), Ports::kTraced);
  ASSERT_FALSE(trace.empty());
  for (size_t i = 0; i < trace.size(); ++i)
    ASSERT_EQ(trace[i], (IoAccess{IoAccess::kWrite, 4, 0xB4001010, uint32_t(writes - trace.size() + i)})) << i;
}

TEST(KernelIo, PortAccessWithoutABusIsMisuse) {
  Standalone box;
  Kernel& k = box.kernel;
  (void)inl(0xB1900110);
  EXPECT_EQ(k.violations().size(), 1u);
}

TEST_F(KernelTest, AccessOkRefusesForbiddenRangesAndPageZero) {
  char buf[64] = {};
  k.user().forbid(buf + 32, 8);
  struct Case {
    const void* addr;
    unsigned long len;
    int ok;
  };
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
  k.user().unmap(user + 5, 4);
  const char src[] = "abcdefgh";
  EXPECT_EQ(copy_to_user(user, src, 8), 3u);  // 5 bytes got through
  EXPECT_EQ(std::string(user, 8), "abcde...");
  char got[8];
  std::memset(got, '#', sizeof got);
  EXPECT_EQ(copy_from_user(got, user + 2, 6), 3u);
  EXPECT_EQ(std::string(got, 6), std::string("cde\0\0\0", 6));  // the rest zeroed
  EXPECT_EQ(copy_to_user(user + 9, src, 7), 0u);
  k.user().forbid(user, 1);
  EXPECT_EQ(copy_to_user(user, src, 4), 4u);
  EXPECT_EQ(user[0], 'a');
  k.user().clear();
  EXPECT_EQ(copy_to_user(user, src, 4), 0u);
}

TEST_F(KernelTest, GetAndPutUserGiveEfaultAndConvertTheValue) {
  const char user[2] = {static_cast<char>(0x88), 0};
  unsigned char c = 0;
  EXPECT_EQ(get_user(c, user), 0);
  EXPECT_EQ(c, 0x88);
  k.user().unmap(user + 1, 1);
  c = 7;
  EXPECT_EQ(get_user(c, user + 1), -EFAULT);
  EXPECT_EQ(c, 0);
  unsigned short out[1] = {0};
  EXPECT_EQ(put_user(static_cast<unsigned short>(0xBEEF), out), 0);
  EXPECT_EQ(out[0], 0xBEEF);
}

// The C entry points reach the installed kernel; installing is scoped.
TEST(KernelInstalled, TheInstalledKernelAnswersTheModules) {
  Standalone a(nullptr, 100);
  {
    Standalone b(nullptr, 5000);
    EXPECT_EQ(vboard::Installed<Kernel>::get(), &b.kernel);
    EXPECT_EQ(jiffies, 5000u);
    a.kernel.time().advance(1);  // not installed: its clock moves, the modules see b's
    EXPECT_EQ(jiffies, 5000u);
    printk("to b\n");
    EXPECT_EQ(b.kernel.log_lines(), std::vector<std::string>{"to b"});
  }
  EXPECT_EQ(vboard::Installed<Kernel>::get(), &a.kernel);
  EXPECT_EQ(jiffies, 101u);
  EXPECT_TRUE(a.kernel.log_lines().empty());
}

// Whoever moves the clock (here the code under test sleeping) makes the
// ticks land: each timer runs at its own tick, and a part of a tick waits
// for the rest.
TEST(KernelClock, JiffiesFollowTheClockWhoeverMovesIt) {
  Standalone box;
  Kernel& k = box.kernel;
  g_fired.clear();
  g_masked.clear();
  g_at.clear();
  g_threads.clear();
  const unsigned long start = k.time().jiffies();
  timer_list a, b;
  arm_timer(b, record_thread, 'b', 5);
  arm_timer(a, record_thread, 'a', 3);
  box.clock.sleep(55 * 1000000);
  EXPECT_EQ(jiffies, start + 5);
  EXPECT_EQ(g_fired, (std::vector<unsigned long>{'a', 'b'}));
  EXPECT_EQ(g_at, (std::vector<unsigned long>{start + 3, start + 5}));
  box.clock.pass(4 * 1000000);
  EXPECT_EQ(k.time().jiffies(), start + 5);
  box.clock.pass(1 * 1000000);
  EXPECT_EQ(k.time().jiffies(), start + 6);
  k.time().advance(2);
  EXPECT_EQ(box.clock.now(), 80 * 1000000);
  EXPECT_TRUE(k.violations().empty());
}

// A device-timing sleep is the device kernel's: nanosleep asks
// schedule_timeout for the request in whole ticks, rounded up, plus one
// (none for a sleep of 0, which the next tick ends). The timer added for
// that tick runs in the sleep, at its very end, and jiffies stand at that
// tick after it, whether the sleep starts on a tick or between two and
// whether the kernel started on one or between two (as on a real-time
// clock, which has moved on by the time the kernel is built).
TEST(KernelClock, ADeviceSleepEndsAtTheTickTheKernelWakesItAt) {
  const int64_t ms = 1000000;
  const int64_t requests[] = {0, 1, 1000, ms, 9999999, 10 * ms, 10001000, 1000 * ms};
  for (int64_t kernel_at : {int64_t(0), 5 * ms}) {
    for (int64_t into_tick : {int64_t(0), 3 * ms, Time::kTickNs - 1}) {
      for (int64_t ns : requests) {
        SCOPED_TRACE("kernel at " + std::to_string(kernel_at) + ", " + std::to_string(ns) + " ns from " +
                     std::to_string(into_tick) + " into a tick");
        vboard::EventLog log;
        vboard::Clock clock(vboard::Clock::Mode::kVirtual, &log, vboard::Clock::Timing::kDevice);
        clock.pass(kernel_at);
        Kernel k(clock, log);
        vboard::Installed<Kernel> installed(k);
        g_clock = &clock;
        g_clock_at.clear();
        clock.pass(Time::kTickNs - clock.now() % Time::kTickNs + into_tick);  // a tick or two in
        const unsigned long before = jiffies;
        const unsigned long expire = static_cast<unsigned long>((ns + Time::kTickNs - 1) / Time::kTickNs + (ns != 0));
        timer_list t;
        arm_timer(t, note_clock, 0, expire);
        clock.sleep(ns);
        EXPECT_EQ(g_clock_at, std::vector<int64_t>{clock.now()});
        EXPECT_EQ(jiffies, before + std::max(expire, 1UL));
        EXPECT_EQ(clock.now() % Time::kTickNs, 0);
        EXPECT_TRUE(k.violations().empty());
      }
    }
  }
  g_clock = nullptr;
}

// The clock moved while the processor is masked: jiffies move, the tick
// waits for the unmask.
TEST(KernelClock, AMoveWhileMaskedLandsAtTheUnmask) {
  Standalone box;
  Kernel& k = box.kernel;
  timer_list t;
  arm_timer(t, log_tick);
  const unsigned long start = jiffies;
  unsigned long flags;
  local_irq_save(flags);
  box.clock.pass(Time::kTickNs);
  EXPECT_EQ(jiffies, start + 1);
  EXPECT_TRUE(k.time().interrupt_pending());
  printk("a");
  local_irq_restore(flags);
  printk("b");
  EXPECT_EQ(k.log(), "aTb");
}

// On the real-time clock jiffies follow the host; the tick lands at the
// next kernel call, not before.
TEST(KernelClock, RealTimeJiffiesFollowTheHostAndTicksLandAtTheNextCall) {
  vboard::EventLog events;
  vboard::Clock clock(vboard::Clock::Mode::kRealTime);
  Kernel k(clock, events);
  vboard::Installed<Kernel> installed(k);
  g_fired.clear();
  timer_list t;
  arm_timer(t, record, 9);
  const unsigned long start = jiffies;
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GE(jiffies - start, 2u);
  EXPECT_TRUE(g_fired.empty());
  printk("x");
  EXPECT_EQ(g_fired, std::vector<unsigned long>{9});
}

// printk lines and misuse are events in the one record, stamped with the
// clock; a callback's at the instant of its tick. The views forget, the
// record does not.
void print_tick(unsigned long) { printk("tick\n"); }

TEST(KernelRecord, MessagesAndMisuseAreEventsStampedWithTheClock) {
  Standalone box;
  Kernel& k = box.kernel;
  constexpr int64_t kMs = 1000000;
  timer_list t;
  arm_timer(t, print_tick, 0, 5);
  k.time().advance(3);
  printk(KERN_INFO "one\ntwo ");
  EXPECT_EQ(k.log_lines(), (std::vector<std::string>{"<6>one", "two "}));
  k.time().advance(10);
  struct semaphore sem;
  sema_init(&sem, 1);
  up(&sem);
  using vboard::Event;
  const std::vector<Event> want = {{30 * kMs, vboard::KernelMessage{"<6>one"}},
                                   {50 * kMs, vboard::KernelMessage{"two tick"}},
                                   {130 * kMs, vboard::Misuse{"up on a semaphore nobody holds"}}};
  const std::vector<Event> got = box.record.events();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].at_ns, want[i].at_ns) << format(got[i]);
    EXPECT_TRUE(got[i].what == want[i].what) << format(got[i]);
  }
  EXPECT_EQ(k.log(), "<6>one\ntwo tick\n");
  k.clear_log();
  k.clear_violations();
  EXPECT_TRUE(k.log_lines().empty());
  EXPECT_TRUE(k.violations().empty());
  EXPECT_EQ(box.record.size(), 3u);
}

}  // namespace
}  // namespace vkernel
