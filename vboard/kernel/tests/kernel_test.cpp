// The kernel model's time, interrupt, memory, log, user-copy and port rules,
// driven through the same C entry points a module calls.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "asm/io.h"
#include "asm/system.h"
#include "asm/uaccess.h"
#include "linux/delay.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/timer.h"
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

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fired.clear();
    g_masked.clear();
  }
  void arm(timer_list& t, unsigned long data, unsigned long in) {
    init_timer(&t);
    t.function = record;
    t.data = data;
    t.expires = jiffies + in;
    add_timer(&t);
  }
  Kernel k;
};

TEST_F(KernelTest, TimersRunOnlyWhenTheClockReachesThem) {
  timer_list t;
  arm(t, 1, 10);
  EXPECT_TRUE(timer_pending(&t));
  k.advance(9);
  EXPECT_TRUE(g_fired.empty());
  k.advance(1);
  EXPECT_EQ(g_fired, std::vector<unsigned long>{1});
  EXPECT_FALSE(timer_pending(&t));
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
  k.raise_clock(5, 0);
  k.advance(0);
  EXPECT_EQ(g_fired, (std::vector<unsigned long>{'b', 'd', 'a', 'c'}));
}

TEST_F(KernelTest, CallbacksRunMasked) {
  timer_list t;
  arm(t, 1, 1);
  k.advance(1);
  ASSERT_EQ(g_masked.size(), 1u);
  EXPECT_TRUE(g_masked[0]);
  EXPECT_TRUE(k.irqs_enabled());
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
  k.advance(3);
  EXPECT_EQ(g_rearm_runs, 3);
  del_timer(&g_rearming);
}

TEST(KernelClock, TimersSurviveTheWrapOfJiffies) {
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
  EXPECT_EQ(mod_timer(&t, jiffies + 20), 1);
  k.advance(10);
  EXPECT_TRUE(g_fired.empty());
  EXPECT_EQ(del_timer(&t), 1);
  EXPECT_EQ(del_timer_sync(&t), 0);
  k.advance(20);
  EXPECT_TRUE(g_fired.empty());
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
  for (const Case& c : {Case{1, "Tabc"}, Case{2, "aTbc"}, Case{3, "abTc"}, Case{0, "abc"}}) {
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
  k.raise_clock(1, 1);
  printk("a");
  printk("b");
  local_irq_restore(flags);
  printk("c");
  EXPECT_EQ(k.log(), "abTc");
}

// As a callback would that took its flags from outside the callback.
void leave_unmasked(unsigned long) { local_irq_restore(1UL); }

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
         k.advance(5);  // and nothing runs on the freed block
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
         k.advance(1);
       },
       "timer callback returned with interrupts enabled"},
      {"restore with made-up flags", [](Kernel&) { local_irq_restore(12345UL); }, "flags local_irq_save did not give"},
  };
  for (const Case& c : cases) {
    Kernel k2;
    g_fired.clear();
    c.act(k2);
    ASSERT_EQ(k2.violations().size(), 1u) << c.name;
    EXPECT_NE(k2.violations()[0].find(c.expect), std::string::npos) << c.name << ": " << k2.violations()[0];
    EXPECT_TRUE(g_fired.empty()) << c.name;
  }
}

TEST_F(KernelTest, KmallocFailsOnlyTheChosenCallAndHandsOutUnzeroedMemory) {
  k.fail_kmalloc(2);
  void* a = kmalloc(16, GFP_KERNEL);
  void* b = kmalloc(16, GFP_KERNEL);
  void* c = kmalloc(16, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(static_cast<unsigned char*>(c)[0], 0);
  EXPECT_EQ(k.live_allocations(), 2u);
  EXPECT_EQ(k.kmalloc_calls(), 3u);
  kfree(a);
  kfree(c);
  kfree(nullptr);
  EXPECT_EQ(k.live_allocations(), 0u);
  EXPECT_TRUE(k.violations().empty());
}

TEST_F(KernelTest, ASleepingAllocationLetsAnotherProcessRunFirst) {
  std::vector<std::string> order;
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

TEST_F(KernelTest, PrintkKeepsTheTextAndItsLevelPrefix) {
  printk(KERN_INFO "input: %s, phys %s  attached\n", "Orvo Keyboard", "orvokbd/input");
  printk("Memory Allocation %d Bytes Scuuess!!\n", 32802);
  std::string long_text(600, 'x');
  printk("%s", long_text.c_str());
  EXPECT_EQ(k.log_lines(), (std::vector<std::string>{"<6>input: Orvo Keyboard, phys orvokbd/input  attached",
                                                       "Memory Allocation 32802 Bytes Scuuess!!", long_text}));
}

TEST_F(KernelTest, UdelayAddsToTheVirtualMicrosecondCount) {
  udelay(1000);
  mdelay(2);
  EXPECT_EQ(k.usecs(), 3000u);
  EXPECT_EQ(k.io_trace().size(), 2u);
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
  Kernel k(&bus);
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
  EXPECT_EQ(k.io_trace(), traced);
  EXPECT_EQ(format(traced[0]), "in32 0xB1900110 -> 0x12345678");
}

TEST(KernelIo, PortAccessWithoutABusIsMisuse) {
  Kernel k;
  (void)inl(0xB1900110);
  EXPECT_EQ(k.violations().size(), 1u);
}

TEST_F(KernelTest, AccessOkRefusesForbiddenRangesAndPageZero) {
  char buf[64] = {};
  k.forbid_user(buf + 32, 8);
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
  k.unmap_user(user + 5, 4);
  const char src[] = "abcdefgh";
  EXPECT_EQ(copy_to_user(user, src, 8), 3u);  // 5 bytes got through
  EXPECT_EQ(std::string(user, 8), "abcde...");
  char got[8];
  std::memset(got, '#', sizeof got);
  EXPECT_EQ(copy_from_user(got, user + 2, 6), 3u);
  EXPECT_EQ(std::string(got, 6), std::string("cde\0\0\0", 6));  // the rest zeroed
  EXPECT_EQ(copy_to_user(user + 9, src, 7), 0u);
  k.forbid_user(user, 1);
  EXPECT_EQ(copy_to_user(user, src, 4), 4u);
  EXPECT_EQ(user[0], 'a');
  k.clear_user_faults();
  EXPECT_EQ(copy_to_user(user, src, 4), 0u);
}

TEST_F(KernelTest, GetAndPutUserGiveEfaultAndConvertTheValue) {
  const char user[2] = {static_cast<char>(0x88), 0};
  unsigned char c = 0;
  EXPECT_EQ(get_user(c, user), 0);
  EXPECT_EQ(c, 0x88);
  k.unmap_user(user + 1, 1);
  c = 7;
  EXPECT_EQ(get_user(c, user + 1), -EFAULT);
  EXPECT_EQ(c, 0);
  unsigned short out[1] = {0};
  EXPECT_EQ(put_user(static_cast<unsigned short>(0xBEEF), out), 0);
  EXPECT_EQ(out[0], 0xBEEF);
}

TEST(KernelCurrent, TheCurrentKernelOwnsJiffies) {
  Kernel a(nullptr, 100);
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
