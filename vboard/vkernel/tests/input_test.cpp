// The input core: which of a driver's events reach a reader, the core's own
// autorepeat, readers coming and going, and the misuse it catches. Driven
// through the same C entry points a module calls, on a device in plain
// memory as a driver would embed it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "linux/errno.h"
#include "linux/input.h"
#include "linux/slab.h"
#include "vkernel/kernel.h"

namespace vkernel {
namespace {

// Each test feeds a simulated driver's calls to the input core and compares what a reader drains
// with an expected list of Ev triples, which leave out the time stamp. The InputTest fixture owns
// a standalone kernel, one device and one reader; attach sets up the device, registers it and
// opens the reader, in that order, before a test sends events. Ticks pass only when a test
// advances the kernel's time, so timer results are exact. Teardown turns leftover violations or
// pending timers into failures, so a test that provokes misuse must clear the violations itself.
struct Ev {
  unsigned type, code;
  int value;
  bool operator==(const Ev& o) const { return type == o.type && code == o.code && value == o.value; }
};
// gtest finds this operator through Ev's namespace and uses it to print the events when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}
using Evs = std::vector<Ev>;

const Ev kSyn = {EV_SYN, SYN_REPORT, 0};
Ev key(unsigned code, int value) { return {EV_KEY, code, value}; }

char g_name[] = "test keys";

// A keyboard declaring KEY_ENTER and KEY_UP, set up as a 2.6.11 driver does.
void set_up(input_dev* dev, bool ev_rep, int rep_delay, int rep_period) {
  init_input_dev(dev);
  dev->name = g_name;
  set_bit(EV_KEY, dev->evbit);
  if (ev_rep) set_bit(EV_REP, dev->evbit);
  set_bit(KEY_ENTER, dev->keybit);
  set_bit(KEY_UP, dev->keybit);
  dev->rep[REP_DELAY] = rep_delay;
  dev->rep[REP_PERIOD] = rep_period;
}

class InputTest : public ::testing::Test {
 protected:
  // Runs after each test, whatever state it left. A failed open leaves reader_ negative and a test
  // without attach leaves it 0, so neither is closed; the lookup by name skips a device the test
  // already unregistered. The device must be out of the core before dev is destroyed, and only
  // then can the timer count show that no repeat is left armed.
  void TearDown() override {
    if (reader_ > 0) k.input().close(reader_);
    if (k.input().find(g_name) != nullptr) input_unregister_device(&dev);
    for (const std::string& v : k.violations()) ADD_FAILURE() << "kernel: " << v;
    EXPECT_EQ(k.time().pending_timers(), 0u);
  }

  // The default times of 200 keep the core from repeating, so tests that don't ask for repeats arm
  // no timer and see only the driver's events. Passing 0, 0 hands repeating to the core.
  void attach(bool ev_rep = true, int delay = 200, int period = 200) {
    set_up(&dev, ev_rep, delay, period);
    input_register_device(&dev);
    reader_ = k.input().open(g_name);
    ASSERT_GT(reader_, 0);
  }

  // Reading drains the queue, so each call returns only what came since the last one. Handles from
  // open are positive, which leaves 0 free to mean the fixture's own reader.
  Evs received(int reader = 0) {
    Evs out;
    for (const InputEvent& e : k.input().read(reader ? reader : reader_)) out.push_back({e.type, e.code, e.value});
    return out;
  }

  Standalone box_;
  // Must stay below box_: members are initialised in declaration order and this reference binds
  // into it.
  Kernel& k = box_.kernel;
  input_dev dev{};
  int reader_ = 0;
};

// --- What passes ---------------------------------------------------------------

struct RuleCase {
  const char* name;
  Evs sent;  // input_event calls, in order
  Evs passed;
};

class Rules : public InputTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, DecideWhatAReaderReceives) {
  attach();
  for (const Ev& e : GetParam().sent) input_event(&dev, e.type, e.code, e.value);
  EXPECT_EQ(received(), GetParam().passed);
  // Every call is on record, whatever the core made of it.
  ASSERT_EQ(k.input().calls().size(), GetParam().sent.size());
  for (size_t i = 0; i < GetParam().sent.size(); ++i) {
    const InputCall& c = k.input().calls()[i];
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ((Ev{c.type, c.code, c.value}), GetParam().sent[i]) << i;
    EXPECT_EQ(c.device, g_name);
  }
}

// A key event passes if it changes the key's state, or is a repeat (value 2) of a key that is
// down. A report passes if something passed since the last one. The two undeclared cases open with
// a report to use up the one a fresh device lets through; the closing report is then dropped,
// which shows that the rejected event did not count.
const RuleCase kRuleCases[] = {
    {"press_and_release", {key(KEY_ENTER, 1), kSyn, key(KEY_ENTER, 0), kSyn},
     {key(KEY_ENTER, 1), kSyn, key(KEY_ENTER, 0), kSyn}},
    {"press_of_a_key_down", {key(KEY_ENTER, 1), key(KEY_ENTER, 1), kSyn}, {key(KEY_ENTER, 1), kSyn}},
    {"release_of_a_key_up", {key(KEY_ENTER, 0), key(KEY_UP, 1), key(KEY_UP, 0), key(KEY_UP, 0)},
     {key(KEY_UP, 1), key(KEY_UP, 0)}},
    {"release_and_press_of_a_held_key", {key(KEY_UP, 1), kSyn, key(KEY_UP, 0), key(KEY_UP, 1), kSyn},
     {key(KEY_UP, 1), kSyn, key(KEY_UP, 0), key(KEY_UP, 1), kSyn}},
    // A zeroed device has nothing to report, but its flag says so only after
    // a first report.
    {"first_report_with_nothing_before", {kSyn, kSyn, kSyn}, {kSyn}},
    {"report_after_a_dropped_event", {key(KEY_UP, 1), kSyn, key(KEY_UP, 1), kSyn}, {key(KEY_UP, 1), kSyn}},
    {"undeclared_key", {kSyn, key(KEY_TAB, 1), kSyn}, {kSyn}},
    {"undeclared_type", {kSyn, {EV_REL, 0, 5}, {EV_LED, 0, 1}, kSyn}, {kSyn}},
    {"driver_repeat_of_a_key_down", {key(KEY_UP, 1), key(KEY_UP, 2), kSyn}, {key(KEY_UP, 1), key(KEY_UP, 2), kSyn}},
};
// The case name becomes part of the test name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Input, Rules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

TEST_F(InputTest, ReportKeyPassesAnyNonZeroValueAsOne) {
  attach();
  input_report_key(&dev, KEY_ENTER, 5);
  input_report_key(&dev, KEY_ENTER, 0);
  input_sync(&dev);
  EXPECT_EQ(received(), (Evs{key(KEY_ENTER, 1), key(KEY_ENTER, 0), kSyn}));
}

TEST_F(InputTest, RecordsCarryTheTimeSinceTheKernelStarted) {
  k.time().advance(123);
  attach();
  // 123 + 27 = 150 ticks of 10 ms give 1.5 s for the key; one more tick puts the report at 1.51 s.
  // The ticks before registering count too.
  k.time().advance(27);
  input_report_key(&dev, KEY_UP, 1);
  k.time().advance(1);
  input_sync(&dev);
  std::vector<InputEvent> got = k.input().read(reader_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].time.tv_sec, 1);
  EXPECT_EQ(got[0].time.tv_usec, 500000);
  EXPECT_EQ(got[1].time.tv_sec, 1);
  EXPECT_EQ(got[1].time.tv_usec, 510000);
}

// --- Autorepeat ------------------------------------------------------------------

struct RepeatCase {
  const char* name;
  bool ev_rep;
  int delay, period;  // as the driver left them
  bool core_repeats;
};

class Repeat : public InputTest, public ::testing::WithParamInterface<RepeatCase> {};

// The core's repeat comes 250 ms after the press and then every 33 ms,
// rounded up to whole ticks of 10 ms: at 25, 29, 33 ... ticks after it.
TEST_P(Repeat, OnlyWhenTheDriverLeftItToTheCore) {
  const RepeatCase& c = GetParam();
  attach(c.ev_rep, c.delay, c.period);
  EXPECT_EQ(k.input().core_repeats(&dev), c.core_repeats);
  input_report_key(&dev, KEY_UP, 1);
  input_sync(&dev);
  // Drains the press and its report, so the reads below show repeats alone.
  received();
  k.time().advance(24);
  EXPECT_EQ(received(), Evs{});
  k.time().advance(1);
  const Evs once = {key(KEY_UP, 2), kSyn};
  EXPECT_EQ(received(), c.core_repeats ? once : Evs{});
  // 33 ms is 3.3 ticks, rounded up to 4: nothing at tick 28, the second repeat at 29.
  k.time().advance(3);
  EXPECT_EQ(received(), Evs{});
  k.time().advance(1);
  EXPECT_EQ(received(), c.core_repeats ? once : Evs{});
  input_report_key(&dev, KEY_UP, 0);
  input_sync(&dev);
  // A full second, long enough for many more repeats had the release not stopped them.
  k.time().advance(100);
  EXPECT_EQ(received(), (Evs{key(KEY_UP, 0), kSyn}));
  EXPECT_EQ(k.input().calls().size(), 4u) << "the core's repeats are not the driver's calls";
}

// Only EV_REP with both times at zero selects the core; a delay alone is enough to keep it out.
const RepeatCase kRepeatCases[] = {
    {"rep_left_at_zero", true, 0, 0, true},
    {"rep_set_by_the_driver", true, 200, 200, false},
    {"only_the_delay_set", true, 200, 0, false},
    {"no_ev_rep", false, 0, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Input, Repeat, ::testing::ValuesIn(kRepeatCases),
                         [](const ::testing::TestParamInfo<RepeatCase>& i) { return std::string(i.param.name); });

TEST_F(InputTest, TheCoreFillsInTheRepeatTimesItUses) {
  attach(true, 0, 0);
  EXPECT_EQ(dev.rep[REP_DELAY], 250);
  EXPECT_EQ(dev.rep[REP_PERIOD], 33);
  EXPECT_TRUE(test_bit(EV_SYN, dev.evbit));
}

// --- Readers -------------------------------------------------------------------

TEST_F(InputTest, ReadersGetWhatPassesFromTheirOpenOn) {
  EXPECT_EQ(k.input().open(g_name), -ENODEV);
  attach();
  input_report_key(&dev, KEY_UP, 1);
  // Opened between the key and its report, so this reader gets the report without the press.
  const int late = k.input().open(g_name);
  ASSERT_GT(late, 0);
  input_sync(&dev);
  EXPECT_EQ(received(), (Evs{key(KEY_UP, 1), kSyn}));
  EXPECT_EQ(received(late), Evs{kSyn});
  EXPECT_EQ(received(), Evs{}) << "a read takes what it returns";
  EXPECT_EQ(k.input().close(late), 0);
  EXPECT_EQ(k.input().close(late), -EBADF);
}

TEST_F(InputTest, AReaderKeepsItsUnreadEventsWhenTheDeviceGoes) {
  attach();
  input_report_key(&dev, KEY_ENTER, 1);
  input_unregister_device(&dev);
  EXPECT_EQ(k.input().find(g_name), nullptr);
  EXPECT_EQ(received(), Evs{key(KEY_ENTER, 1)});
  // Registered anew, the device does not reach the old reader.
  input_register_device(&dev);
  input_report_key(&dev, KEY_ENTER, 0);
  EXPECT_EQ(received(), Evs{});
}

TEST_F(InputTest, UnregisteringStopsTheCoreRepeat) {
  attach(true, 0, 0);
  // The key is never released, so unregistering alone has to remove the timer.
  input_report_key(&dev, KEY_UP, 1);
  EXPECT_EQ(k.time().pending_timers(), 1u);
  input_unregister_device(&dev);
  EXPECT_EQ(k.time().pending_timers(), 0u);
}

// --- Misuse ---------------------------------------------------------------------

TEST_F(InputTest, MisuseIsCaught) {
  struct Case {
    const char* name;
    void (*misuse)(input_dev*);
    const char* caught;
  };
  const Case cases[] = {
      {"event before registering", [](input_dev* d) { input_report_key(d, KEY_UP, 1); }, "not registered"},
      {"registering twice",
       [](input_dev* d) {
         input_register_device(d);
         input_register_device(d);
         input_unregister_device(d);
       },
       "registered device"},
      {"unregistering twice",
       [](input_dev* d) {
         input_register_device(d);
         input_unregister_device(d);
         input_unregister_device(d);
       },
       "not registered"},
      {"event after unregistering",
       [](input_dev* d) {
         input_register_device(d);
         input_unregister_device(d);
         input_sync(d);
       },
       "not registered"},
      {"registering without init_input_dev",
       [](input_dev* d) {
         // set_up has already run init_input_dev, so clearing the list links makes the device look
         // as if it never had.
         d->node.next = d->node.prev = nullptr;
         input_register_device(d);
       },
       "init_input_dev"},
  };
  for (const Case& c : cases) {
    input_dev d{};
    set_up(&d, true, 200, 200);
    c.misuse(&d);
    // Exactly one violation per case, checked before it is indexed. Clearing it keeps the next
    // case's count right and teardown quiet, and the registered count must be back at 0 because d
    // goes out of scope with each pass.
    ASSERT_EQ(k.violations().size(), 1u) << c.name;
    EXPECT_NE(k.violations()[0].find(c.caught), std::string::npos) << c.name << ": " << k.violations()[0];
    k.clear_violations();
    EXPECT_EQ(k.input().registered(), 0u) << c.name;
  }
}

TEST_F(InputTest, FreeingARegisteredDeviceIsCaught) {
  // The block has to come from kmalloc for kfree to know its extent, and it is zeroed next because
  // kmalloc memory is not.
  auto* d = static_cast<input_dev*>(kmalloc(sizeof(input_dev), GFP_KERNEL));
  *d = input_dev{};
  set_up(d, true, 200, 200);
  input_register_device(d);
  kfree(d);
  ASSERT_EQ(k.violations().size(), 1u);
  EXPECT_NE(k.violations()[0].find("registered input device"), std::string::npos) << k.violations()[0];
  k.clear_violations();
  // The core has to forget the device along with the block, or it would keep a pointer to freed
  // memory.
  EXPECT_EQ(k.input().registered(), 0u);
}

// A driver that reports for ever to a reader that never reads: the core
// keeps the reader's newest events and its record of the driver's calls
// bounded, and what came last is in both.
TEST_F(InputTest, AFloodKeepsTheNewestEventsAndCalls) {
  attach(false);
  for (size_t i = 0; i < InputCore::kCallsKept; ++i) {
    // Press and release alternate so that each event changes the key's state and passes. With the
    // reports that makes twice kCallsKept calls, enough to overflow the record.
    input_report_key(&dev, KEY_UP, int(i % 2 == 0));
    input_sync(&dev);
  }
  // A key the flood never used marks the tail, so the checks below can tell the newest entries
  // from older ones.
  input_report_key(&dev, KEY_ENTER, 1);
  input_sync(&dev);

  const auto& calls = k.input().calls();
  EXPECT_LE(calls.size(), InputCore::kCallsKept);
  // Guards the unsigned size() - 2 below. The sizes are checked only against their upper bounds,
  // leaving the core free to choose how much it drops at a time.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].code, unsigned(KEY_ENTER));
  EXPECT_EQ(calls.back().type, unsigned(EV_SYN));
  const Evs got = received();
  EXPECT_LE(got.size(), InputCore::kReaderQueue);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Evs(got.end() - 2, got.end()), (Evs{key(KEY_ENTER, 1), kSyn}));
}

}  // namespace
}  // namespace vkernel
