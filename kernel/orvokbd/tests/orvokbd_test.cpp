// orvokbd on the virtual board: loading and unloading, the scan by key
// lines and virtual time, as the driver reports it and as a reader of the
// input device receives it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "linux/errno.h"
#include "orvokbd_board.h"

namespace orvokbd_test {
namespace {

using vkernel::IoAccess;
namespace key = vboard::key;
namespace reg = vboard::reg;

// --- Scan ----------------------------------------------------------------

// The lines as a scan finds them, what the driver reports at that scan and
// what the reader receives (nullopt: all of it).
struct Scan {
  uint8_t keys;
  Evs reported;
  std::optional<Evs> received = std::nullopt;
};
struct ScanCase {
  const char* name;
  std::vector<Scan> scans;
};

class Scans : public Board, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scans, ReportAndDeliverScanByScan) {
  load();
  const std::vector<Scan>& scans = GetParam().scans;
  for (size_t i = 0; i < scans.size(); ++i) {
    soc.set_keys(scans[i].keys);
    scan();
    EXPECT_EQ(reported(), scans[i].reported) << "scan " << i + 1;
    EXPECT_EQ(received(), scans[i].received.value_or(scans[i].reported)) << "scan " << i + 1;
  }
}

// The driver syncs at every scan; the core passes a report only when an
// event went through since the previous one. The driver's block starts
// zeroed, so the device's first report always passes.
const ScanCase kScanCases[] = {
    {"no_key", {{0, {kSyn}}, {0, {kSyn}, Evs{}}, {0, {kSyn}, Evs{}}}},
    {"up_held_three_scans",
     {{key::kUp, {press(KEY_UP), kSyn}},
      {key::kUp, {release(KEY_UP), press(KEY_UP), kSyn}},
      {key::kUp, {release(KEY_UP), press(KEY_UP), kSyn}},
      {0, {release(KEY_UP), kSyn}},
      {0, {kSyn}, Evs{}}}},
    {"down_at_one_scan_only", {{key::kEnter, {press(KEY_ENTER), kSyn}}, {0, {release(KEY_ENTER), kSyn}}}},
    {"held_while_another_comes_and_goes",
     {{key::kLeft, {press(KEY_LEFT), kSyn}},
      {key::kLeft | key::kEnter, {release(KEY_LEFT), press(KEY_LEFT), press(KEY_ENTER), kSyn}},
      {key::kLeft | key::kEnter,
       {release(KEY_LEFT), press(KEY_LEFT), release(KEY_ENTER), press(KEY_ENTER), kSyn}},
      {key::kLeft, {release(KEY_LEFT), press(KEY_LEFT), release(KEY_ENTER), kSyn}},
      {0, {release(KEY_LEFT), kSyn}}}},
    {"one_of_two_released", {{key::kLeft | key::kRight, {press(KEY_LEFT), press(KEY_RIGHT), kSyn}},
                             {key::kRight, {release(KEY_LEFT), release(KEY_RIGHT), press(KEY_RIGHT), kSyn}}}},
    {"all_released_at_once_in_bit_order",
     {{key::kTab | key::kDown | key::kPower | key::kLeft,
       {press(KEY_LEFT), press(KEY_DOWN), press(KEY_TAB), press(KEY_POWER), kSyn}},
      {0, {release(KEY_LEFT), release(KEY_DOWN), release(KEY_TAB), release(KEY_POWER), kSyn}},
      {0, {kSyn}, Evs{}}}},
    {"power_key_is_an_ordinary_key",
     {{key::kPower, {press(KEY_POWER), kSyn}},
      {key::kPower | key::kSpace, {press(KEY_SPACE), release(KEY_POWER), press(KEY_POWER), kSyn}},
      {key::kSpace, {release(KEY_SPACE), press(KEY_SPACE), release(KEY_POWER), kSyn}}}},
    {"every_key",
     {{0xFF,
       {press(KEY_LEFT), press(KEY_RIGHT), press(KEY_DOWN), press(KEY_UP), press(KEY_ENTER), press(KEY_SPACE),
        press(KEY_TAB), press(KEY_POWER), kSyn}},
      {0,
       {release(KEY_LEFT), release(KEY_RIGHT), release(KEY_DOWN), release(KEY_UP), release(KEY_ENTER),
        release(KEY_SPACE), release(KEY_TAB), release(KEY_POWER), kSyn}}}},
};
INSTANTIATE_TEST_SUITE_P(Orvokbd, Scans, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

class Orvokbd : public Board {};

TEST_F(Orvokbd, APressBetweenTwoScansGivesOnlyReports) {
  load();
  scan();
  reported();
  EXPECT_EQ(received(), Evs{kSyn});
  for (int i = 0; i < 3; ++i) {
    soc.set_keys(key::kEnter);
    k.time().advance(7);
    soc.set_keys(0);
    k.time().advance(kScanTicks - 7);
    EXPECT_EQ(reported(), Evs{kSyn});
  }
  EXPECT_EQ(received(), Evs{});
}

TEST_F(Orvokbd, ScansComeTwentyTicksAfterLoadAndEveryTwentyTicks) {
  const unsigned long loaded_at = k.time().jiffies();
  load();
  soc.set_keys(key::kUp);
  const std::vector<std::pair<unsigned, unsigned long>> ticks_to_scan_at = {
      {19, 0}, {1, loaded_at + 20}, {19, 0}, {1, loaded_at + 40}, {25, loaded_at + 60}, {15, loaded_at + 80}};
  for (const auto& step : ticks_to_scan_at) {
    k.time().advance(step.first);
    const std::vector<vkernel::InputCall>& calls = k.input().calls();
    if (step.second == 0) {
      EXPECT_TRUE(calls.empty()) << "after " << step.first << " more ticks";
    } else {
      ASSERT_FALSE(calls.empty()) << "after " << step.first << " more ticks";
      EXPECT_EQ(calls.back().jiffies, step.second);
      EXPECT_EQ(calls.back().device, kDevice);
    }
    k.input().clear_calls();
  }
}

TEST_F(Orvokbd, AScanReadsTheTwoPinStatesAndTouchesNoOtherRegister) {
  load();
  soc.set_keys(key::kLeft | key::kTab);
  k.ports().clear_trace();
  scan();
  using A = IoAccess;
  const std::vector<IoAccess> expect = {{A::kRead, 4, reg::kSysPinState, soc.peek(reg::kSysPinState)},
                                        {A::kRead, 4, reg::kGpio2PinState, soc.peek(reg::kGpio2PinState)}};
  EXPECT_EQ(k.ports().trace(), expect);
  // Left is a system GPIO line, tab a GPIO2 one: both reads are needed.
  EXPECT_EQ(soc.peek(reg::kSysPinState) & 0x03, 0x02u);
  EXPECT_EQ(soc.peek(reg::kGpio2PinState) & 0xFC, 0xBCu);
  EXPECT_EQ(received(), (Evs{press(KEY_LEFT), press(KEY_TAB), kSyn}));
}

TEST_F(Orvokbd, AReaderSeesTheTimeOfTheScan) {
  load();
  soc.set_keys(key::kEnter);
  scan();
  soc.set_keys(0);
  k.time().advance(5 * kScanTicks);  // 1.2 s after load
  std::vector<vkernel::InputEvent> got = k.input().read(reader_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].time.tv_sec, 0);
  EXPECT_EQ(got[0].time.tv_usec, 200000);
  EXPECT_EQ(got[3].time.tv_sec, 0);
  EXPECT_EQ(got[3].time.tv_usec, 400000);
}

// --- Load and unload ---------------------------------------------------------

TEST_F(Orvokbd, LoadSetsThePinsAsPanelioDoesWithoutBusWaitsOrCommand) {
  soc.poke(reg::kSysPinFunc, 0xFFFFFFFF);
  soc.poke(reg::kGpio2Dir, 0x000001FC);
  soc.poke(reg::kGpio2IntEnable, 0xFFFFFFFF);
  soc.poke(reg::kGpio2Enable, 0x00000003);
  load();
  using A = IoAccess;
  const std::vector<IoAccess> expect = {
      {A::kRead, 4, reg::kSysPinFunc, 0xFFFFFFFF},      {A::kWrite, 4, reg::kSysPinFunc, 0xBFFF7F7F},
      {A::kWrite, 4, reg::kSysTristate, 0x00000003},    {A::kRead, 4, reg::kGpio2Dir, 0x000001FC},
      {A::kWrite, 4, reg::kGpio2Dir, 0x00000100},       {A::kRead, 4, reg::kGpio2IntEnable, 0xFFFFFFFF},
      {A::kWrite, 4, reg::kGpio2IntEnable, 0xFFFFFE03}, {A::kRead, 4, reg::kGpio2Enable, 0x00000003},
      {A::kWrite, 4, reg::kGpio2Enable, 0x00000002},    {A::kWrite, 4, reg::kGpio2Enable, 0x00000003},
  };
  ASSERT_EQ(k.ports().trace().size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i)
    EXPECT_EQ(k.ports().trace()[i], expect[i]) << i << ": " << vkernel::format(k.ports().trace()[i]);
  EXPECT_EQ(k.ports().usecs(), 0u);
  EXPECT_EQ(k.log(), "<6> orvokbd_init \n<6>input: Orvo Keyboard, phys orvokbd/input  attached\n");
}

// Bit 8 becomes an output at the level its output register already holds.
TEST_F(Orvokbd, LoadLeavesTheHostPowerLevelAlone) {
  for (bool on : {true, false}) {
    vboard::Soc fresh;
    vkernel::Standalone box2(&fresh);
    vkernel::Kernel& k2 = box2.kernel;
    fresh.poke(reg::kGpio2Enable, 1);
    fresh.poke(reg::kGpio2Output, on ? 0x100 : 0);
    ASSERT_EQ(k2.load(mod), 0);
    EXPECT_EQ(fresh.host_power(), on);
    EXPECT_EQ(k2.unload(mod), 0);
    EXPECT_TRUE(k2.violations().empty());
    EXPECT_TRUE(fresh.faults().empty());
  }
}

TEST_F(Orvokbd, LoadRegistersTheDeviceWithItsSettings) {
  load();
  const input_dev* dev = k.input().find(kDevice);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->phys, "orvokbd/input");
  EXPECT_EQ(dev->id.bustype, BUS_XTKBD);
  EXPECT_EQ(dev->id.vendor, 0x0001);
  EXPECT_EQ(dev->id.product, 0x0001);
  EXPECT_EQ(dev->id.version, 0x0100);
  // The key code table is the block's first field.
  EXPECT_EQ(dev->private_, dev->keycode);

  std::vector<int> types;
  for (int t = 0; t <= EV_MAX; ++t)
    if (test_bit(t, dev->evbit)) types.push_back(t);
  EXPECT_EQ(types, (std::vector<int>{EV_SYN, EV_KEY, EV_LED, EV_REP}));  // EV_SYN is the core's

  const std::vector<int> table = {KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_UP, KEY_ENTER, KEY_SPACE, KEY_TAB, KEY_POWER};
  ASSERT_EQ(dev->keycodesize, 1u);
  ASSERT_EQ(dev->keycodemax, 8u);
  const auto* codes = static_cast<const unsigned char*>(dev->keycode);
  EXPECT_EQ(std::vector<int>(codes, codes + 8), table);
  std::vector<int> keys;
  for (int c = 0; c <= KEY_MAX; ++c)
    if (test_bit(c, dev->keybit)) keys.push_back(c);
  std::vector<int> sorted = table;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);

  EXPECT_EQ(dev->rep[REP_DELAY], 200);
  EXPECT_EQ(dev->rep[REP_PERIOD], 200);
  EXPECT_FALSE(k.input().core_repeats(dev));
  EXPECT_STREQ(mod.license, "GPL");
  EXPECT_STREQ(mod.description, "Orvo buttons and jogkey driver");
}

// The scan's own release-and-press is the only repeat a reader sees.
TEST_F(Orvokbd, AHeldKeyRepeatsOnlyByTheScan) {
  load();
  soc.set_keys(key::kDown);
  k.time().advance(10 * kScanTicks);
  Evs expect = {press(KEY_DOWN), kSyn};
  for (int i = 1; i < 10; ++i) expect.insert(expect.end(), {release(KEY_DOWN), press(KEY_DOWN), kSyn});
  EXPECT_EQ(received(), expect);
}

TEST_F(Orvokbd, UnloadStopsTheScanAndRemovesTheDevice) {
  load();
  soc.set_keys(key::kUp);
  scan();
  EXPECT_EQ(received(), (Evs{press(KEY_UP), kSyn}));
  const size_t blocks = k.memory().live();
  EXPECT_EQ(k.unload(mod), 0);
  EXPECT_EQ(k.input().find(kDevice), nullptr);
  EXPECT_EQ(k.input().registered(), 0u);
  EXPECT_EQ(k.time().pending_timers(), 0u);
  EXPECT_EQ(k.memory().live(), blocks - 1);
  k.input().clear_calls();
  k.time().advance(10 * kScanTicks);
  EXPECT_EQ(reported(), Evs{});
  EXPECT_EQ(received(), Evs{});
  EXPECT_EQ(k.input().open(kDevice), -ENODEV);
}

// The scan on a second processor (the model's interrupt thread) while the
// module unloads: unload waits for a scan in progress and deletes the timer
// it re-armed before it unregisters the device and frees the block. Under
// ThreadSanitizer (the tsan preset) a scan that touched the block or the
// device after that would show as a race, under AddressSanitizer as a use
// after free. Unload takes no lock of the scan's, so this is also all that
// the scan shares with process context.
TEST_F(Orvokbd, UnloadWhileTheScanRunsOnAnotherProcessor) {
  for (int round = 0; round < 20; ++round) {
    load();
    soc.set_keys(round & 1 ? key::kUp : key::kUp | key::kPower);
    k.time().start_interrupt_thread();
    k.time().post_ticks(kScanTicks * 50);
    EXPECT_EQ(k.unload(mod), 0);
    k.time().settle();
    k.time().stop_interrupt_thread();
    EXPECT_EQ(k.time().pending_timers(), 0u) << "round " << round;
    EXPECT_EQ(k.input().registered(), 0u) << "round " << round;
    k.input().clear_calls();
    k.time().advance(5 * kScanTicks);
    EXPECT_EQ(reported(), Evs{}) << "a scan after unload, round " << round;
    k.input().close(reader_);
    reader_ = 0;
  }
}

// A reload starts afresh: a key held across it is pressed, not repeated.
TEST_F(Orvokbd, AReloadForgetsTheKeysOfTheLastLoad) {
  load();
  soc.set_keys(key::kTab);
  scan();
  ASSERT_EQ(k.unload(mod), 0);
  k.input().close(reader_);
  load();
  k.input().clear_calls();
  scan();
  EXPECT_EQ(reported(), (Evs{press(KEY_TAB), kSyn}));
  EXPECT_EQ(received(), (Evs{press(KEY_TAB), kSyn}));
}

TEST_F(Orvokbd, NoMemoryAtLoadRegistersNothingAndLeavesThePins) {
  k.memory().fail_next(1);
  EXPECT_EQ(k.load(mod), -ENOMEM);
  EXPECT_FALSE(k.loaded(mod));
  EXPECT_EQ(k.input().registered(), 0u);
  EXPECT_TRUE(k.ports().trace().empty());
  EXPECT_EQ(k.time().pending_timers(), 0u);
  EXPECT_EQ(k.log(), "<6> orvokbd_init \n");
  k.time().advance(5 * kScanTicks);
  EXPECT_TRUE(k.input().calls().empty());
  // Nothing half-done stands in the way of the next load.
  load();
  soc.set_keys(key::kRight);
  scan();
  EXPECT_EQ(received(), (Evs{press(KEY_RIGHT), kSyn}));
}

}  // namespace
}  // namespace orvokbd_test
