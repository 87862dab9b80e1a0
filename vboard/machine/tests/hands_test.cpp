// A person's hands on a machine: what reaches the models, when a held pen
// is sampled on the machine's clock, and what is refused.
#include "vboard/hands.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vboard/le.h"
#include "vboard/machine.h"
#include "vboard/real_time_loop.h"

namespace vboard {
namespace {

// The clock counts nanoseconds; this is one millisecond.
constexpr int64_t kMs = 1'000'000;

using Rec = std::array<uint32_t, 3>;  // event, raw x, raw y

// Every record the touch driver holds, as a reader of /dev/ts gets them.
std::vector<Rec> take(Machine& m) {
  int err = 0;
  // Without O_NONBLOCK the read after the last record could wait for a pen that nobody moves.
  // Reading also empties the driver's queue, so each call returns only what has arrived since the
  // one before.
  std::unique_ptr<File> f = m.ts->node()->open(O_RDONLY | O_NONBLOCK, &err);
  std::vector<Rec> got;
  uint8_t rec[16];
  while (f->read(rec, sizeof rec) == 16) got.push_back({le::u32(rec), le::u32(rec + 4) & 0xfff, le::u32(rec + 8) & 0xfff});
  return got;
}

// Where the panel model puts a display point (no noise: the same each time).
Rec at(uint32_t event, int x, int y) {
  // A fresh default panel, so the expected points match only a machine whose panel map and noise
  // are also left at their defaults.
  TouchPanel panel;
  const RawPoint p = panel.sample(x, y);
  return {event, uint32_t(p.x), uint32_t(p.y)};
}

TEST(Hands, AHeldPenIsSampledEvery10msOfVirtualTimeUntilItIsLifted) {
  Machine m;
  // With the press at 3 ms the samples are due at 13, 23, 33 ms and so on. A sampler tied to
  // multiples of 10 ms would fire at 10 and fail the first check below.
  m.clock.pass(3 * kMs);  // the samples keep to the press's own grid
  ASSERT_EQ(m.hands.pen(PenEvent::kDown, 465, 136), "");
  EXPECT_EQ(take(m), std::vector<Rec>{at(TouchDriver::kPenDown, 465, 136)});

  // One sample per 10 ms from the press, none in between.
  for (int i = 1; i <= 5; ++i) {
    // Stopping one nanosecond short and then passing that nanosecond pins the deadline exactly,
    // from both sides.
    m.clock.pass(10 * kMs - 1);
    EXPECT_TRUE(take(m).empty()) << "before sample " << i;
    m.clock.pass(1);
    EXPECT_EQ(take(m), std::vector<Rec>{at(TouchDriver::kPenMove, 465, 136)}) << "sample " << i;
  }
  // A move sends nothing itself: the next sample lands where it went.
  ASSERT_EQ(m.hands.pen(PenEvent::kMove, 240, 257), "");
  EXPECT_TRUE(take(m).empty());
  // The move came at 53 ms, so the 25 ms up to 78 hold the samples of 63 and 73, both at the new
  // point.
  m.clock.pass(25 * kMs);
  EXPECT_EQ(take(m), (std::vector<Rec>{at(TouchDriver::kPenMove, 240, 257), at(TouchDriver::kPenMove, 240, 257)}));
  EXPECT_EQ(m.hands.held().x, 240);
  EXPECT_TRUE(m.hands.held().down);

  // The lift comes between two samples and carries its own position, so its record shows 10, 20
  // and not the last held point.
  ASSERT_EQ(m.hands.pen(PenEvent::kUp, 10, 20), "");
  EXPECT_EQ(take(m), std::vector<Rec>{at(TouchDriver::kPenUp, 10, 20)});
  // A hundred periods pass, so a sampling timer left armed by the lift would show.
  m.clock.pass(1000 * kMs);
  EXPECT_TRUE(take(m).empty()) << "a lifted pen is not sampled";
  EXPECT_FALSE(m.hands.held().down);
}

TEST(Hands, ARawPenGoesStraightToTheDriver) {
  Machine m;
  // The last argument marks the coordinates as raw: they skip the panel's map, and 4095 and 0 are
  // the two ends of the 12-bit range. The sample 10 ms later must repeat them unconverted too.
  ASSERT_EQ(m.hands.pen(PenEvent::kDown, 4095, 0, true), "");
  m.clock.pass(10 * kMs);
  ASSERT_EQ(m.hands.pen(PenEvent::kUp, 17, 4000, true), "");
  EXPECT_EQ(take(m), (std::vector<Rec>{{TouchDriver::kPenDown, 4095, 0}, {TouchDriver::kPenMove, 4095, 0},
                                       {TouchDriver::kPenUp, 17, 4000}}));
}

TEST(Hands, SamplesNobodyReadsStopAtTheBacklog) {
  Machine m;
  ASSERT_EQ(m.hands.pen(PenEvent::kDown, 100, 100), "");
  // A minute is 6000 sampling periods, yet the queue must stop growing at the limit.
  m.clock.pass(60'000 * kMs);
  EXPECT_EQ(m.ts->pending(), Hands::kPenBacklog);
  take(m);
  // One period gives exactly one record: the timer kept running while the queue was full, and the
  // samples held back are not made up for later.
  m.clock.pass(10 * kMs);
  EXPECT_EQ(m.ts->pending(), 1u) << "sampling goes on once a reader has taken them";
}

TEST(Hands, ActionsReachTheModelsAndMoveTheChangeCounter) {
  Machine m;
  uint64_t seen = m.changes.count();
  // Each call compares with the count at the call before, so every check covers just the actions
  // since then.
  auto moved = [&] {
    const bool r = m.changes.count() > seen;
    seen = m.changes.count();
    return r;
  };
  EXPECT_EQ(m.hands.key("power", true), "");
  EXPECT_EQ(m.hands.key("up", true), "");
  EXPECT_EQ(m.hands.key("power", false), "");
  // Power was pressed and released while up stayed down, so only the bit of up may remain;
  // releasing one key must not clear another.
  EXPECT_EQ(m.soc.keys(), key::kUp);
  EXPECT_TRUE(moved());
  m.hands.ac_in(false);
  EXPECT_FALSE(m.mcu->ac_in());
  EXPECT_TRUE(moved());
  m.hands.power_off(true);
  EXPECT_TRUE(m.mcu->power_off());
  EXPECT_TRUE(moved());
  // The lowest 16-bit reading. This and the largest jack word below are the last values accepted,
  // and the refusal test takes the next ones beyond them.
  EXPECT_EQ(m.hands.battery(-32768), "");
  EXPECT_EQ(m.ts->battery(), -32768);
  EXPECT_TRUE(moved());
  EXPECT_EQ(m.hands.jack(4294967295LL), "");
  EXPECT_EQ(m.jack->status(), 0xFFFFFFFFu);
  EXPECT_TRUE(moved());
  // The last pixel of the 480 by 272 display, one short of the refused 480 and 272.
  EXPECT_EQ(m.hands.pen(PenEvent::kDown, 479, 271), "");
  EXPECT_TRUE(moved());
  // A move queues no record until the next sample, so the counter has to be moved by the action
  // itself.
  EXPECT_EQ(m.hands.pen(PenEvent::kMove, 0, 0), "");
  EXPECT_TRUE(moved()) << "the panel shows where the pen went";
}

TEST(Hands, RefusesWhatTheBoardCannotTakeAndChangesNothing) {
  enum Pen { kUp, kDown };
  struct Case {
    const char* what;
    Pen before;
    std::function<std::string(Hands&)> act;
  } cases[] = {
      {"an unknown key", kUp, [](Hands& h) { return h.key("home", true); }},
      {"a key named by case", kUp, [](Hands& h) { return h.key("Left", true); }},
      {"x past the LCD", kUp, [](Hands& h) { return h.pen(PenEvent::kDown, 480, 0); }},
      {"y past the LCD", kUp, [](Hands& h) { return h.pen(PenEvent::kDown, 0, 272); }},
      {"left of the LCD", kUp, [](Hands& h) { return h.pen(PenEvent::kDown, -1, 5); }},
      {"a move off the LCD", kDown, [](Hands& h) { return h.pen(PenEvent::kMove, 10, -1); }},
      {"a lift off the LCD", kDown, [](Hands& h) { return h.pen(PenEvent::kUp, 500, 10); }},
      {"raw past 12 bits", kUp, [](Hands& h) { return h.pen(PenEvent::kDown, 4096, 0, true); }},
      {"raw below 0", kUp, [](Hands& h) { return h.pen(PenEvent::kDown, 0, -1, true); }},
      {"a second press", kDown, [](Hands& h) { return h.pen(PenEvent::kDown, 5, 5); }},
      {"a move of a lifted pen", kUp, [](Hands& h) { return h.pen(PenEvent::kMove, 5, 5); }},
      {"a lift of a lifted pen", kUp, [](Hands& h) { return h.pen(PenEvent::kUp, 5, 5); }},
      {"a battery reading over 16 bits", kUp, [](Hands& h) { return h.battery(32768); }},
      {"a battery reading under 16 bits", kUp, [](Hands& h) { return h.battery(-32769); }},
      {"a negative jack word", kUp, [](Hands& h) { return h.jack(-1); }},
      {"a jack word over 32 bits", kUp, [](Hands& h) { return h.jack(4294967296LL); }},
  };
  // Each case gets its own machine, so one that wrongly took effect cannot spoil the next, and
  // keys and jack can be compared with plain zero.
  for (const Case& c : cases) {
    Machine m;
    if (c.before == kDown) {
      ASSERT_EQ(m.hands.pen(PenEvent::kDown, 1, 2), "");
    }
    // Taken after the optional press, whose own record is already queued; the refused action must
    // leave exactly this state.
    const size_t pending = m.ts->pending();
    const PenHold pen = m.hands.held();
    const int16_t battery = m.ts->battery();
    EXPECT_NE(c.act(m.hands), "") << c.what;
    EXPECT_EQ(m.soc.keys(), 0) << c.what;
    EXPECT_EQ(m.ts->pending(), pending) << c.what;
    EXPECT_EQ(m.hands.held().down, pen.down) << c.what;
    EXPECT_EQ(m.hands.held().x, pen.x) << c.what;
    EXPECT_EQ(m.hands.held().y, pen.y) << c.what;
    EXPECT_EQ(m.ts->battery(), battery) << c.what;
    EXPECT_EQ(m.jack->status(), 0u) << c.what;
  }
}

// The daemon's and the demo's board: nobody moves the clock but the loop,
// which must wake for the pen's deadline.
TEST(Hands, AHeldPenIsSampledUnderTheRealTimeLoop) {
  Options o;
  // RealTimeLoop throws on a virtual clock, so the mode has to be set before the machine is built.
  o.clock = Clock::Mode::kRealTime;
  Machine m(o);
  std::mutex lock;
  // Declared after the machine and the mutex, so it is destroyed first and its thread has ended
  // before either goes away.
  RealTimeLoop loop(m, lock);
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(m.hands.pen(PenEvent::kDown, 50, 60), "");
  }
  // The lock is let go between looks because the loop's thread needs it to run the sampling timer.
  // Waiting for a count and not for a fixed time keeps a slow host from failing the test.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (m.ts->pending() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Being declared after the loop, this lock is released before the loop's destructor, which takes
  // the same mutex and joins a thread that needs it.
  std::lock_guard<std::mutex> hold(lock);
  const std::vector<Rec> got = take(m);
  // More than three may have come since the last look, so only the order is fixed: the press
  // first, then nothing but samples at the same point.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], at(TouchDriver::kPenDown, 50, 60));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], at(TouchDriver::kPenMove, 50, 60)) << i;
}

}  // namespace
}  // namespace vboard
