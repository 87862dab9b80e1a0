// panelio on the virtual board: loading, the scan by key lines and virtual
// time, reads, commands, and the life of the shared state block.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "linux/errno.h"
#include "linux/timer.h"
#include "panelio_board.h"

namespace panelio_test {
namespace {

using vboard::Soc;
using vkernel::IoAccess;
namespace reg = vboard::reg;

// Output levels of the board: LED 0, LED 1, LED 2, host power.
struct Outputs {
  bool led0, led1, led2, host;
  bool operator==(const Outputs& o) const {
    return led0 == o.led0 && led1 == o.led1 && led2 == o.led2 && host == o.host;
  }
};
std::ostream& operator<<(std::ostream& os, const Outputs& o) {
  return os << "{led0 " << o.led0 << ", led1 " << o.led1 << ", led2 " << o.led2 << ", host " << o.host << "}";
}
Outputs outputs(const Soc& soc) { return {soc.led(0), soc.led(1), soc.led(2), soc.host_power()}; }

// Latch bytes with neighbours set to a pattern the module must keep.
constexpr uint8_t kLatchOthers1 = 0xA5 & ~0x02;
constexpr uint8_t kLatchOthers2 = 0x5A & ~0x02;
// Two other GPIO2 outputs (bits 0 and 15) that no command may touch.
constexpr uint32_t kGpio2Others = 0x8001;

void set_outputs(Soc& soc, const Outputs& o) {
  soc.poke(reg::kSysTristate, soc.peek(reg::kSysTristate) & ~0x00080000u);
  uint32_t out = soc.peek(reg::kSysOutputSet);
  soc.poke(reg::kSysOutputSet, o.led0 ? out | 0x00080000u : out & ~0x00080000u);
  soc.poke(reg::kLatchLed1, kLatchOthers1 | (o.led1 ? 0 : 0x02));
  soc.poke(reg::kLatchLed2, kLatchOthers2 | (o.led2 ? 0 : 0x02));
  soc.poke(reg::kGpio2Enable, soc.peek(reg::kGpio2Enable) | 1u);
  soc.poke(reg::kGpio2Dir, soc.peek(reg::kGpio2Dir) | 0x100 | kGpio2Others);
  soc.poke(reg::kGpio2Output, kGpio2Others | (o.host ? 0x100 : 0));
}

class Panelio : public Board {};

// --- Load and unload ---------------------------------------------------------

TEST_F(Panelio, LoadMakesTheRegisterSequenceInOrder) {
  soc.poke(reg::kSysPinFunc, 0xFFFFFFFF);
  soc.poke(reg::kGpio2Dir, 0x000001FC);
  soc.poke(reg::kGpio2IntEnable, 0xFFFFFFFF);
  soc.poke(reg::kGpio2Enable, 0x00000003);
  load();
  using A = IoAccess;
  const std::vector<IoAccess> expect = {
      {A::kRead, 4, reg::kSysPinFunc, 0xFFFFFFFF},     {A::kWrite, 4, reg::kSysPinFunc, 0xBFFF7F7F},
      {A::kWrite, 4, reg::kSysTristate, 0x00000003},   {A::kRead, 4, reg::kGpio2Dir, 0x000001FC},
      {A::kWrite, 4, reg::kGpio2Dir, 0x00000100},      {A::kRead, 4, reg::kGpio2IntEnable, 0xFFFFFFFF},
      {A::kWrite, 4, reg::kGpio2IntEnable, 0xFFFFFE03}, {A::kRead, 4, reg::kGpio2Enable, 0x00000003},
      {A::kWrite, 4, reg::kGpio2Enable, 0x00000002},   {A::kWrite, 4, reg::kGpio2Enable, 0x00000003},
      {A::kWrite, 4, reg::kStaticConfig, 0xFE2C00C0},  {A::kDelay, 0, 0, 1000},
      {A::kWrite, 4, reg::kStaticTiming, 0xFFFFFFDD},  {A::kDelay, 0, 0, 1000},
      {A::kWrite, 4, reg::kGpio2Output, 0x01000000},
  };
  ASSERT_EQ(k.ports().trace().size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i)
    EXPECT_EQ(k.ports().trace()[i], expect[i]) << i << ": " << vkernel::format(k.ports().trace()[i]);
  EXPECT_EQ(k.log(), "register chardev panelio success!!\n");
  EXPECT_EQ(k.chrdevs().name(kMajor), "panelio");
  EXPECT_STREQ(mod.license, "Dual BSD/GPL");
}

TEST_F(Panelio, LoadSwitchesHostPowerOffAndLeavesTheLedsAlone) {
  const std::vector<Outputs> before = {{true, true, false, true}, {false, false, true, false}, {true, true, true, true}};
  for (const Outputs& b : before) {
    Soc fresh;
    vkernel::Standalone box2(&fresh);
    vkernel::Kernel& k2 = box2.kernel;
    set_outputs(fresh, b);
    ASSERT_EQ(k2.load(mod), 0);
    EXPECT_EQ(outputs(fresh), (Outputs{b.led0, b.led1, b.led2, false})) << b;
    EXPECT_EQ(fresh.peek(reg::kLatchLed1) & ~0x02u, kLatchOthers1);
    EXPECT_EQ(fresh.peek(reg::kLatchLed2) & ~0x02u, kLatchOthers2);
    EXPECT_EQ(fresh.peek(reg::kGpio2Output), kGpio2Others);
    EXPECT_EQ(k2.unload(mod), 0);
    EXPECT_TRUE(fresh.faults().empty());
  }
}

TEST_F(Panelio, ATakenMajorFailsTheLoadAfterThePinsAreSet) {
  set_outputs(soc, {false, false, false, true});
  soc.poke(reg::kSysPinFunc, 0xFFFFFFFF);
  k.chrdevs().reserve(kMajor, "someone");
  EXPECT_EQ(k.load(mod), -EBUSY);
  EXPECT_FALSE(k.loaded(mod));
  EXPECT_EQ(k.log(), "register chardev panelio fail!!\n");
  EXPECT_EQ(k.chrdevs().name(kMajor), "someone");
  EXPECT_EQ(soc.peek(reg::kSysPinFunc), 0xBFFF7F7Fu);
  EXPECT_EQ(soc.peek(reg::kSysTristate) & 0x03u, 0x03u);
  EXPECT_EQ(soc.peek(reg::kStaticTiming), 0xFFFFFFDDu);
  EXPECT_FALSE(soc.host_power());
  EXPECT_EQ(k.ports().usecs(), 2000u);
}

TEST_F(Panelio, UnloadReleasesTheMajorAndSaysSo) {
  struct Case {
    int fault;
    const char* log;
  };
  for (const Case& c : {Case{0, "unregister chardev panelio sucess!!\n"}, Case{-EINVAL, "unregister chardev panelio fail!!\n"}}) {
    load();
    k.clear_log();
    if (c.fault) k.chrdevs().fail_unregister(c.fault);
    EXPECT_EQ(k.unload(mod), 0);
    EXPECT_EQ(k.log(), c.log);
    if (c.fault != 0) {
      k.clear_violations();  // the model notes the major left behind
      EXPECT_EQ(unregister_chrdev(kMajor, "panelio"), 0);
    }
    EXPECT_EQ(k.chrdevs().name(kMajor), "");
  }
}

TEST_F(Panelio, AnOpenDeviceKeepsTheModuleLoaded) {
  load();
  int h = open();
  EXPECT_EQ(k.unload(mod), -EBUSY);
  close(h);
  EXPECT_EQ(k.unload(mod), 0);
}

// --- Scan ----------------------------------------------------------------

// Lines held for a number of ticks after open; the scans come at ticks 10,
// 20, ... so a step of 10 ticks is one scan.
struct Step {
  uint8_t keys;
  unsigned ticks;
};
struct ScanCase {
  const char* name;
  std::vector<Step> steps;
  Recs expect;
};

class Scan : public Board, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scan, GivesTheRecordsInOrder) {
  load();
  int h = open();
  for (const Step& s : GetParam().steps) {
    soc.set_keys(s.keys);
    k.time().advance(s.ticks);
  }
  EXPECT_EQ(drain(h), GetParam().expect);
}

const ScanCase kScanCases[] = {
    {"no_key", {{0, 10}, {0, 10}, {0, 10}}, {}},
    {"held_key", {{8, 10}, {8, 10}, {8, 10}, {8, 10}, {0, 10}}, {{1, 8}, {2, 8}, {2, 8}, {2, 8}, {3, 8}}},
    {"press_between_scans", {{0, 3}, {8, 4}, {0, 3}, {0, 10}}, {}},
    {"modifier_alone", {{0x80, 10}, {0x80, 10}, {0x80, 10}, {0, 10}}, {{1, 128}, {3, 128}}},
    {"modifier_with_key_1", {{0x81, 10}}, {{1, 128}, {1, 129}}},
    {"modifier_released_key_8_held", {{0x88, 10}, {0x08, 10}}, {{1, 128}, {1, 136}, {3, 128}, {2, 8}}},
    {"modifier_pressed_key_8_held", {{0x08, 10}, {0x88, 10}, {0x88, 10}},
     {{1, 8}, {1, 128}, {2, 136}, {2, 136}}},
    {"every_key_at_once",
     {{0xFF, 10}, {0x00, 10}},
     {{1, 128}, {1, 136}, {1, 132}, {1, 129}, {1, 130}, {1, 144}, {1, 192}, {1, 160},
      {3, 128}, {3, 8}, {3, 4}, {3, 1}, {3, 2}, {3, 16}, {3, 64}, {3, 32}}},
    {"mixed_changes_in_fixed_order", {{0x21, 10}, {0x14, 10}}, {{1, 1}, {1, 32}, {1, 4}, {3, 1}, {1, 16}, {3, 32}}},
};
INSTANTIATE_TEST_SUITE_P(Panelio, Scan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST_F(Panelio, ScansComeTenTicksAfterOpenAndEveryTenTicks) {
  load();
  soc.set_keys(0x10);
  int h = open();
  const std::vector<std::pair<unsigned, size_t>> ticks_to_records = {{9, 0}, {1, 1}, {9, 0}, {1, 1}, {15, 1}, {5, 1}};
  for (const auto& step : ticks_to_records) {
    k.time().advance(step.first);
    EXPECT_EQ(drain(h).size(), step.second) << "after " << step.first << " more ticks";
  }
}

TEST_F(Panelio, KeysDownAtOpenAndAfterReopenGivePressRecords) {
  load();
  soc.set_keys(0x84);
  int h = open();
  scan();
  scan();
  EXPECT_EQ(drain(h), (Recs{{1, 128}, {1, 132}, {2, 132}}));
  scan();  // left pending: the next block starts empty
  close(h);
  h = open();
  scan();
  EXPECT_EQ(drain(h), (Recs{{1, 128}, {1, 132}}));
}

// --- Read --------------------------------------------------------------------

class Reads : public Board {
 protected:
  // Five pending records: {1,8} {2,8} {2,8} {2,8} {2,8}.
  int five_pending() {
    load();
    int h = open();
    soc.set_keys(0x08);
    for (int i = 0; i < 5; ++i) scan();
    return h;
  }
};

TEST_F(Reads, CountIsInRecordsAndTheRestStaysPending) {
  struct Case {
    size_t count;
    ssize_t result;
    size_t left;
  };
  for (const Case& c : {Case{0, 0, 5}, Case{3, 3, 2}, Case{5, 5, 0}, Case{9, 5, 0}}) {
    int h = five_pending();
    std::vector<uint8_t> buf(10 * kRecordBytes, 0xEE);
    EXPECT_EQ(k.chrdevs().read(h, buf.data(), c.count), c.result) << c.count;
    const Recs all = {{1, 8}, {2, 8}, {2, 8}, {2, 8}, {2, 8}};
    EXPECT_EQ(parse(buf.data(), static_cast<size_t>(c.result)), Recs(all.begin(), all.begin() + c.result));
    for (size_t i = size_t(c.result) * kRecordBytes; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    EXPECT_EQ(drain(h).size(), c.left);
    close(h);
    EXPECT_EQ(k.unload(mod), 0);
  }
}

TEST_F(Reads, AnEmptyRingGivesZeroAtOnce) {
  load();
  int h = open();
  uint8_t buf[kRecordBytes];
  EXPECT_EQ(k.chrdevs().read(h, buf, 1), 0);
  scan();
  EXPECT_EQ(k.chrdevs().read(h, buf, 1), 0);
}

// A record that cannot be copied stays in the ring.
TEST_F(Reads, ACopyFaultLosesNoRecord) {
  struct Case {
    const char* name;
    size_t bad_record;  // the first record slot of the buffer that faults
    bool forbid;        // fails access_ok rather than the copy
    ssize_t result;
    size_t left;
  };
  const Case cases[] = {
      {"first unmapped", 0, false, -EFAULT, 5},
      {"third unmapped", 2, false, 2, 3},
      {"first forbidden", 0, true, -EFAULT, 5},
      {"second forbidden", 1, true, 1, 4},
  };
  for (const Case& c : cases) {
    int h = five_pending();
    std::vector<uint8_t> buf(5 * kRecordBytes);
    if (c.forbid)
      k.user().forbid(buf.data() + c.bad_record * kRecordBytes + 7, 1);
    else
      k.user().unmap(buf.data() + c.bad_record * kRecordBytes + 7, 1);
    EXPECT_EQ(k.chrdevs().read(h, buf.data(), 5), c.result) << c.name;
    k.user().clear();
    Recs rest = drain(h);
    ASSERT_EQ(rest.size(), c.left) << c.name;
    if (c.result < 0) {
      EXPECT_EQ(rest.front(), (Rec{1, 8})) << c.name;
    }
    close(h);
    EXPECT_EQ(k.unload(mod), 0);
  }
}

// Two readers share one queue. The second reads while the first sleeps, at
// each of the first's sleeping points in turn (each record's copy, which
// can sleep as long as the page behind the buffer takes to come in): it gets
// nothing and waits for nothing, since the first is mid-copy, and every
// record reaches exactly one of them, each in queue order.
TEST_F(Reads, TwoReadersNeverShareOrLoseARecord) {
  // Six records, no two alike.
  const Recs queued = {{1, 1}, {3, 1}, {1, 2}, {1, 4}, {3, 2}, {3, 4}};
  unsigned landed = 0;
  for (unsigned at = 1;; ++at) {
    load();
    int first = open(), second = open();
    for (uint8_t keys : {0x01, 0x02, 0x04, 0x00}) {
      soc.set_keys(keys);
      scan();
    }
    uint8_t a[4 * kRecordBytes], b[4 * kRecordBytes];
    ssize_t got_b = 0;
    bool ran = false;
    k.sched().at_next_sleep(
        [&] {
          ran = true;
          got_b = k.chrdevs().read(second, b, 4);
        },
        at);
    const ssize_t got_a = k.chrdevs().read(first, a, 4);
    k.sched().at_next_sleep(nullptr, 0);
    if (!ran) {
      close(first);
      close(second);
      EXPECT_EQ(k.unload(mod), 0);
      break;
    }
    ++landed;
    ASSERT_GE(got_a, 0) << "at sleep " << at;
    EXPECT_EQ(got_b, 0) << "at sleep " << at;
    if (got_b < 0) got_b = 0;
    // Each read, and what is left, is a run of the queue in order; together
    // they are the whole queue once.
    std::vector<size_t> seen;
    for (const Recs& part : {parse(a, size_t(got_a)), parse(b, size_t(got_b)), drain(first)}) {
      for (size_t i = 0; i < part.size(); ++i) {
        const size_t pos = size_t(std::find(queued.begin(), queued.end(), part[i]) - queued.begin());
        ASSERT_LT(pos, queued.size()) << part[i];
        if (i > 0) {
          EXPECT_EQ(pos, seen.back() + 1) << "at sleep " << at;
        }
        seen.push_back(pos);
      }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4, 5}))
        << "at sleep " << at << ": first got " << got_a << ", second " << got_b;
    close(first);
    close(second);
    EXPECT_EQ(k.unload(mod), 0);
  }
  EXPECT_GE(landed, 4u) << "a landing in each of the first reader's four copies";
  EXPECT_EQ(k.sched().interrupted_waits(), 0u) << "the second reader waited for the first";
}

// A reader stalled in a copy holds up no one else's use of the device: at
// each of its copies another process does what hostpoweron does (open,
// write 0x88, close), and each call finishes without waiting for the
// reader. The reader still gets its records.
TEST_F(Reads, AReaderStalledInACopyHoldsUpNoOpenWriteOrClose) {
  unsigned landed = 0;
  for (unsigned at = 1;; ++at) {
    load();
    int reader = open();
    soc.set_keys(0x08);
    for (int i = 0; i < 3; ++i) scan();
    const uint8_t off = 0x80, on = 0x88;
    ASSERT_EQ(k.chrdevs().write(reader, &off, 1), 1);
    int tool = 0, closed = -1;
    ssize_t wrote = 0;
    bool ran = false;
    k.sched().at_next_sleep(
        [&] {
          ran = true;
          tool = k.chrdevs().open(kMajor, 0, O_WRONLY);
          if (tool <= 0) return;
          wrote = k.chrdevs().write(tool, &on, 1);
          closed = k.chrdevs().release(tool);
        },
        at);
    uint8_t buf[3 * kRecordBytes];
    const ssize_t got = k.chrdevs().read(reader, buf, 3);
    k.sched().at_next_sleep(nullptr, 0);
    if (ran) {
      ++landed;
      EXPECT_GT(tool, 0) << "the open, at sleep " << at;
      EXPECT_EQ(wrote, 1) << "the write, at sleep " << at;
      EXPECT_EQ(closed, 0) << "the close, at sleep " << at;
      EXPECT_TRUE(soc.host_power()) << "at sleep " << at;
      EXPECT_EQ(got, 3) << "at sleep " << at;
      EXPECT_EQ(parse(buf, size_t(std::max<ssize_t>(got, 0))), (Recs{{1, 8}, {2, 8}, {2, 8}})) << "at sleep " << at;
    }
    close(reader);
    EXPECT_EQ(k.memory().live(), 0u) << "at sleep " << at;
    EXPECT_EQ(k.unload(mod), 0);
    if (!ran) break;
  }
  EXPECT_GE(landed, 3u) << "a landing in each of the reader's three copies";
  EXPECT_EQ(k.sched().interrupted_waits(), 0u) << "an open waited for the reader";
}

// The scan on a second processor: the model's interrupt thread runs it
// while this thread reads and writes. Under ThreadSanitizer (the tsan
// preset) an access to the ring or the key state that either side makes
// outside the module's lock is reported as a race and fails the run: the
// model's own hand-over orders nothing. Everywhere, every scan's record
// arrives once and in order. The first part only reads, so no command's
// lock can order a read after a scan; the second lets the thread run
// freely against reads and commands.
TEST_F(Reads, ScansOnAnotherProcessorAgainstReadsAndCommands) {
  load();
  soc.set_keys(0x08);  // before the thread starts: one record per scan
  int h = open();
  k.time().start_interrupt_thread();
  Recs got;
  uint8_t buf[2 * kRecordBytes];
  const auto read_some = [&] {
    const ssize_t n = k.chrdevs().read(h, buf, 2);
    ASSERT_GE(n, 0);
    const Recs part = parse(buf, size_t(n));
    got.insert(got.end(), part.begin(), part.end());
  };
  constexpr int kInStep = 40, kFree = 200;
  for (int i = 0; i < kInStep; ++i) {
    k.time().advance(kScanTicks);
    read_some();
  }
  for (int i = 0; i < kFree; ++i) {
    k.time().post_ticks(kScanTicks);
    read_some();
    const uint8_t cmd = (i & 1) ? 0x11 : 0x10;
    EXPECT_EQ(k.chrdevs().write(h, &cmd, 1), 1);
  }
  k.time().settle();
  k.time().stop_interrupt_thread();
  const Recs rest = drain(h);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), size_t(kInStep + kFree));
  EXPECT_EQ(got.front(), (Rec{1, 8}));
  EXPECT_EQ(std::count(got.begin(), got.end(), Rec{2, 8}), kInStep + kFree - 1);
  EXPECT_TRUE(soc.led(0));
}

// A full ring is the case where the scan moves the reader's index too: it
// drops the oldest record to make room. Reads then race the scan for that
// index, so taking a record outside the lock is reported as a race, and a
// record taken twice or a slot skipped would show as a ring that is not
// full when everything stops.
TEST_F(Reads, AFullRingScannedOnAnotherProcessorWhileReadsTake) {
  load();
  soc.set_keys(0xFF);  // every key held: eight records a scan
  int h = open();
  constexpr size_t kPlaces = 4095;  // one slot of the ring stays free
  k.time().advance(kScanTicks * (kPlaces / 8 + 1));
  k.time().start_interrupt_thread();
  uint8_t buf[2 * kRecordBytes];
  for (int i = 0; i < 300; ++i) {
    k.time().post_ticks(kScanTicks);
    ASSERT_EQ(k.chrdevs().read(h, buf, 2), 2) << "a full ring never runs dry";
  }
  // The interrupt thread may have run the last tick before the last read
  // or after it; one more scan after every read makes the end the same.
  k.time().post_ticks(kScanTicks);
  k.time().settle();
  k.time().stop_interrupt_thread();
  EXPECT_EQ(drain(h).size(), kPlaces) << "the last scan filled the ring again";
}

// --- Write: the command byte ---------------------------------------------------

struct CommandCase {
  uint8_t cmd;
  Outputs before, after;
};

class Command : public Board, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Command, SwitchesTheSelectedOutputsOnly) {
  const CommandCase& c = GetParam();
  load();
  set_outputs(soc, c.before);
  int h = open();
  EXPECT_EQ(k.chrdevs().write(h, &c.cmd, 1), 1);
  EXPECT_EQ(outputs(soc), c.after);
  EXPECT_EQ(soc.peek(reg::kLatchLed1) & ~0x02u, kLatchOthers1);
  EXPECT_EQ(soc.peek(reg::kLatchLed2) & ~0x02u, kLatchOthers2);
  EXPECT_EQ(soc.peek(reg::kGpio2Output) & ~0x100u, kGpio2Others);
}

constexpr Outputs kOff{false, false, false, false};
constexpr Outputs kOn{true, true, true, true};
const CommandCase kCommandCases[] = {
    {0x11, kOff, {true, false, false, false}},  {0x10, kOn, {false, true, true, true}},
    {0x22, kOff, {false, true, false, false}},  {0x20, kOn, {true, false, true, true}},
    {0x44, kOff, {false, false, true, false}},  {0x40, kOn, {true, true, false, true}},
    {0x88, kOff, {false, false, false, true}},  {0x80, kOn, {true, true, true, false}},
    {0x0F, kOff, kOff},                         {0x0F, kOn, kOn},
    {0x77, kOff, {true, true, true, false}},    {0x77, {false, false, false, true}, kOn},
    {0xF0, kOn, kOff},                          {0xFF, kOff, kOn},
    {0x11, kOn, kOn},                           {0x00, kOn, kOn},
};
std::string command_name(const ::testing::TestParamInfo<CommandCase>& i) {
  const Outputs& b = i.param.before;
  char name[32];
  std::snprintf(name, sizeof name, "cmd_%02X_from_%d%d%d%d", i.param.cmd, b.led0, b.led1, b.led2, b.host);
  return name;
}
INSTANTIATE_TEST_SUITE_P(Panelio, Command, ::testing::ValuesIn(kCommandCases), command_name);

// A command that another processor's (or a preempting process's) command
// lands in the middle of, at each of its kernel calls in turn: both LED
// latches are read-modify-write, so a command let in between them would
// leave one LED as each command wanted it. Whole commands leave both LEDs
// as either command alone would.
TEST_F(Panelio, ACommandIsNeverSplitByAnother) {
  load();
  int h = open(), other = open();
  const uint8_t on = 0x66, off = 0x60;  // LEDs 1 and 2 together
  for (unsigned n = 1;; ++n) {
    set_outputs(soc, kOff);
    k.time().at_interrupt([&] { EXPECT_EQ(k.chrdevs().write(other, &off, 1), 1); });
    k.time().raise_clock(0, n);
    EXPECT_EQ(k.chrdevs().write(h, &on, 1), 1);
    const bool landed = !k.time().interrupt_pending();
    k.time().advance(0);
    const Outputs now = outputs(soc);
    EXPECT_EQ(now.led1, now.led2) << "the other command landed at call " << n;
    if (!landed) break;
  }
}

TEST_F(Panelio, AWriteAppliesItsFirstByteAndCountsThemAll) {
  load();
  int h = open();
  const uint8_t bytes[] = {0x11, 0x22, 0x44, 0x88};
  EXPECT_EQ(k.chrdevs().write(h, bytes, sizeof bytes), 4);
  EXPECT_EQ(outputs(soc), (Outputs{true, false, false, false}));
}

TEST_F(Panelio, AWriteWithNothingToApplyTouchesNoRegister) {
  load();
  int h = open();
  k.ports().clear_trace();
  const uint8_t on = 0xFF;
  EXPECT_EQ(k.chrdevs().write(h, &on, 0), 0);
  k.user().unmap(&on, 1);
  EXPECT_EQ(k.chrdevs().write(h, &on, 1), -EFAULT);
  EXPECT_TRUE(k.ports().trace().empty());
  EXPECT_EQ(outputs(soc), kOff);
}

// --- Open and close ------------------------------------------------------------

TEST_F(Panelio, OpenMakesTheBlockAndCloseRemovesIt) {
  load();
  k.clear_log();
  int h = open();
  const size_t block = sizeof(timer_list) + 32774;
  EXPECT_EQ(k.log(), "Memory Allocation " + std::to_string(block) +
                         " Bytes Scuuess!!\ndevice panelio open success!!\n");
  EXPECT_EQ(k.memory().live(), 1u);
  EXPECT_EQ(k.time().pending_timers(), 1u);
  k.clear_log();
  close(h);
  EXPECT_EQ(k.log(), "device panelio close success!!\n");
  EXPECT_EQ(k.memory().live(), 0u);
  EXPECT_EQ(k.time().pending_timers(), 0u);
  k.ports().clear_trace();
  k.time().advance(100);
  EXPECT_TRUE(k.ports().trace().empty());  // no scan after the last close
}

TEST_F(Panelio, TheBlockIs32802BytesOnTheTarget) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the size is the 32-bit target's";
  load();
  k.clear_log();
  open();
  EXPECT_EQ(k.log_lines().at(0), "Memory Allocation 32802 Bytes Scuuess!!");
}

TEST_F(Panelio, NoMemoryAtOpenStartsNothing) {
  load();
  k.clear_log();
  k.memory().fail_next();
  EXPECT_EQ(open(), -ENOMEM);
  EXPECT_EQ(k.log(), "Memory Allocation fail!!\n");
  EXPECT_EQ(k.time().pending_timers(), 0u);
  EXPECT_EQ(k.memory().live(), 0u);
  int h = open();
  EXPECT_GT(h, 0);
  close(h);
  EXPECT_EQ(k.unload(mod), 0);
}

TEST_F(Panelio, OpensShareOneQueueUntilTheLastClose) {
  load();
  soc.set_keys(0x02);
  int reader = open();
  scan();
  int tool = open();  // as the host-power tools do
  EXPECT_EQ(k.memory().calls(), 1u);
  const uint8_t cmd = 0x88;
  EXPECT_EQ(k.chrdevs().write(tool, &cmd, 1), 1);
  close(tool);
  scan();
  EXPECT_EQ(drain(reader), (Recs{{1, 2}, {2, 2}}));
  int other = open();
  scan();
  EXPECT_EQ(drain(other), (Recs{{2, 2}}));  // one queue: whoever reads first takes
  close(reader);
  scan();
  EXPECT_EQ(drain(other), (Recs{{2, 2}}));
  close(other);
  EXPECT_EQ(k.time().pending_timers(), 0u);
  EXPECT_EQ(k.memory().live(), 0u);
  EXPECT_TRUE(soc.host_power());
}

// An open whose allocation sleeps while another open makes the block shares
// that block, whether its own allocation then succeeded or failed.
TEST_F(Panelio, AnOpenThatSleepsInKmallocSharesTheBlockAnotherOpenMade) {
  for (bool own_fails : {false, true}) {
    load();
    k.clear_log();
    int second = 0;
    const size_t calls = k.memory().calls();
    k.sched().at_next_sleep([&] { second = open(); });
    if (own_fails) k.memory().fail_next(2);  // the second open's allocation comes first
    int first = open();
    ASSERT_GT(first, 0) << own_fails;
    ASSERT_GT(second, 0) << own_fails;
    EXPECT_EQ(k.log().find("fail"), std::string::npos) << own_fails;
    EXPECT_EQ(k.memory().calls() - calls, 2u);
    EXPECT_EQ(k.memory().live(), 1u);
    EXPECT_EQ(k.time().pending_timers(), 1u);
    close(first);
    EXPECT_EQ(k.time().pending_timers(), 1u);
    close(second);
    EXPECT_EQ(k.memory().live(), 0u);
    EXPECT_EQ(k.unload(mod), 0);
  }
}

// An open that saw the block, and while it waited for the others saw the
// last close remove it, makes a block of its own.
TEST_F(Panelio, AnOpenWhoseBlockWentAwayWhileItWaitedMakesANewOne) {
  load();
  int other = open();
  k.sched().at_next_sleep([&] { close(other); });
  int h = open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(k.memory().live(), 1u);
  EXPECT_EQ(k.time().pending_timers(), 1u);
  soc.set_keys(0x01);
  scan();
  EXPECT_EQ(drain(h), (Recs{{1, 1}}));
}

}  // namespace
}  // namespace panelio_test
