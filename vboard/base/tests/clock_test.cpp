// The clock's deadlines: what a model schedules runs at its own instant, in
// time order, however long the move that crosses it. Where a sleep ends in
// either timing, and the real-time clock's origin.
#include <gtest/gtest.h>
#include <time.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vboard/clock.h"
#include "vboard/event.h"
#include "vboard/nanoseconds.h"

namespace vboard {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kUs = 1000;

struct Ran {
  std::string who;
  int64_t at;
  bool operator==(const Ran& o) const { return who == o.who && at == o.at; }
};
void PrintTo(const Ran& r, std::ostream* os) { *os << r.who << "@" << r.at / kMs << "ms"; }

TEST(ClockDeadlines, RunInTimeOrderEachAtItsOwnInstantAcrossOneMove) {
  Clock clock;
  std::vector<Ran> ran;
  // A tick every 10 ms up to 40, re-armed from its own callback, between
  // two one-off deadlines armed in the other order.
  Clock::Deadline tick(clock, [&] {
    ran.push_back({"tick", clock.now()});
    if (clock.now() < 40 * kMs) tick.at(clock.now() + 10 * kMs);
  });
  Clock::Deadline late(clock, [&] { ran.push_back({"late", clock.now()}); });
  Clock::Deadline early(clock, [&] { ran.push_back({"early", clock.now()}); });
  tick.at(10 * kMs);
  late.at(25 * kMs);
  early.at(5 * kMs);
  EXPECT_EQ(clock.next_deadline(), 5 * kMs);
  clock.pass(100 * kMs);
  EXPECT_EQ(ran, (std::vector<Ran>{{"early", 5 * kMs},
                                   {"tick", 10 * kMs},
                                   {"tick", 20 * kMs},
                                   {"late", 25 * kMs},
                                   {"tick", 30 * kMs},
                                   {"tick", 40 * kMs}}));
  EXPECT_EQ(clock.now(), 100 * kMs);
  EXPECT_EQ(clock.next_deadline(), Clock::kNever);
}

TEST(ClockDeadlines, OneBeyondTheMoveWaitsAndOneInThePastRunsAtThePresent) {
  Clock clock;
  std::vector<Ran> ran;
  Clock::Deadline d(clock, [&] { ran.push_back({"d", clock.now()}); });
  d.at(30 * kMs);
  clock.sleep(29 * kMs);
  EXPECT_TRUE(ran.empty());
  clock.pass(0);  // no move at all
  clock.sleep(2 * kMs);
  EXPECT_EQ(ran, (std::vector<Ran>{{"d", 30 * kMs}}));
  d.at(10 * kMs);
  EXPECT_EQ(ran.size(), 1u) << "arming never runs it";
  clock.sleep(0);
  EXPECT_EQ(ran, (std::vector<Ran>{{"d", 30 * kMs}, {"d", 31 * kMs}}));
  d.at(40 * kMs);
  d.clear();
  clock.pass(100 * kMs);
  EXPECT_EQ(ran.size(), 2u) << "a cleared deadline does not run";
}

TEST(ClockDeadlines, AfterTheNextMoveRunsOnceWithTheClockAtItsEnd) {
  Clock clock;
  std::vector<Ran> ran;
  Clock::Deadline d(clock, [&] { ran.push_back({"d", clock.now()}); });
  d.after_next_move();
  EXPECT_EQ(clock.next_deadline(), 0);
  clock.pass(30 * kMs);
  clock.pass(30 * kMs);
  EXPECT_EQ(ran, (std::vector<Ran>{{"d", 30 * kMs}}));
}

TEST(ClockDeadlines, ArmingBeforeTheSleepersInstantWakesItOnce) {
  Clock clock;
  Clock::Deadline d(clock, [] {});
  int wakes = 0;
  clock.set_waker([&] { ++wakes; });
  clock.sleeping_until(100 * kMs);
  struct Step {
    int64_t at;
    int wakes;
  } steps[] = {{200 * kMs, 0}, {100 * kMs, 0}, {50 * kMs, 1}, {60 * kMs, 1}, {40 * kMs, 2}};
  for (const Step& s : steps) {
    d.at(s.at);
    EXPECT_EQ(wakes, s.wakes) << "armed at " << s.at / kMs << " ms";
  }
}

// The device's kernel at HZ 100: a sleep of ns > 0 started in tick k ends
// at tick k + ceil(ns / 10 ms) + 1; one of 0 at the next tick. Exact: after
// what it asks for.
struct SleepCase {
  int64_t start, request, device_end;
};
constexpr SleepCase kSleeps[] = {
    // From a tick (the clock's start is one).
    {0, 0, 10 * kMs},
    {0, 1, 20 * kMs},
    {0, 1 * kUs, 20 * kMs},
    {0, 1 * kMs, 20 * kMs},
    {0, 9999 * kUs, 20 * kMs},
    {0, 10 * kMs, 20 * kMs},
    {0, 10001 * kUs, 30 * kMs},
    {0, 1000 * kMs, 1010 * kMs},
    {30 * kMs, 0, 40 * kMs},
    {30 * kMs, 10 * kMs, 50 * kMs},
    // Between ticks: the tick under way counts as one.
    {25 * kMs, 0, 30 * kMs},
    {25 * kMs, 1, 40 * kMs},
    {25 * kMs, 1 * kUs, 40 * kMs},
    {25 * kMs, 1 * kMs, 40 * kMs},
    {25 * kMs, 9999 * kUs, 40 * kMs},
    {25 * kMs, 10 * kMs, 40 * kMs},
    {25 * kMs, 10001 * kUs, 50 * kMs},
    {25 * kMs, 1000 * kMs, 1030 * kMs},
    {10 * kMs - 1, 1, 20 * kMs},
    {10 * kMs + 1, 1, 30 * kMs},
    // Negative asks for nothing.
    {25 * kMs, -5, 30 * kMs},
};

TEST(ClockTiming, ADeviceSleepEndsOnTheTickTheKernelEndsItAndExactOnesAsAsked) {
  for (const SleepCase& c : kSleeps) {
    for (Clock::Timing timing : {Clock::Timing::kExact, Clock::Timing::kDevice}) {
      const bool device = timing == Clock::Timing::kDevice;
      const int64_t end = device ? c.device_end : c.start + std::max<int64_t>(c.request, 0);
      SCOPED_TRACE(std::string(device ? "device" : "exact") + ": " + std::to_string(c.request) + " ns from " +
                   std::to_string(c.start) + " ns");
      EventLog log;
      Clock clock(Clock::Mode::kVirtual, &log, timing);
      EXPECT_EQ(clock.timing(), timing);
      clock.pass(c.start);
      EXPECT_EQ(clock.sleep_end(c.request), end);
      int64_t left = -1;
      EXPECT_EQ(clock.sleep(c.request, &left), 0);
      EXPECT_EQ(left, 0);
      EXPECT_EQ(clock.now(), end);
      // The record keeps what the program asked for; its stamp, when.
      const auto sleeps = log.stamped<Sleep>();
      ASSERT_EQ(sleeps.size(), 1u);
      EXPECT_EQ(sleeps[0].at_ns, c.start);
      EXPECT_EQ(sleeps[0].what.ns, std::max<int64_t>(c.request, 0));
    }
  }
}

// An absolute sleep: the device's kernel counts the ticks to the target
// from the last tick and adds one, so it ends one tick after the first
// tick at or after the target; a target at or behind the last tick ends at
// the next one. Exact: at the target, at once when it has passed.
TEST(ClockTiming, AnAbsoluteSleepEndsATickAfterItsTarget) {
  struct Case {
    int64_t start, target, device_end, exact_end;
  } cases[] = {
      {0, 0, 10 * kMs, 0},
      {0, 1, 20 * kMs, 1},
      {0, 10 * kMs, 20 * kMs, 10 * kMs},
      {25 * kMs, 0, 30 * kMs, 25 * kMs},
      {25 * kMs, 20 * kMs, 30 * kMs, 25 * kMs},
      {25 * kMs, 20 * kMs + 1, 40 * kMs, 25 * kMs},
      {25 * kMs, 25 * kMs, 40 * kMs, 25 * kMs},
      {25 * kMs, 30 * kMs, 40 * kMs, 30 * kMs},
      {25 * kMs, 30 * kMs + 1, 50 * kMs, 30 * kMs + 1},
      {25 * kMs, 1000 * kMs, 1010 * kMs, 1000 * kMs},
  };
  for (const Case& c : cases) {
    for (Clock::Timing timing : {Clock::Timing::kExact, Clock::Timing::kDevice}) {
      const bool device = timing == Clock::Timing::kDevice;
      SCOPED_TRACE(std::string(device ? "device" : "exact") + ": until " + std::to_string(c.target) + " ns from " +
                   std::to_string(c.start) + " ns");
      EventLog log;
      Clock clock(Clock::Mode::kVirtual, &log, timing);
      clock.pass(c.start);
      const int64_t end = device ? c.device_end : c.exact_end;
      EXPECT_EQ(clock.sleep_until_end(c.target), end);
      EXPECT_EQ(clock.sleep_until(c.target), 0);
      EXPECT_EQ(clock.now(), end);
      EXPECT_EQ(log.all<Sleep>(), std::vector<Sleep>{Sleep{std::max<int64_t>(c.target - c.start, 0)}});
    }
  }
}

TEST(ClockTiming, ASleepTooLongToCountEndsAtNeverAndTheTimingCanChange) {
  Clock clock;
  clock.pass(25 * kMs);
  EXPECT_EQ(clock.sleep_end(Clock::kNever), Clock::kNever);
  clock.set_timing(Clock::Timing::kDevice);
  EXPECT_EQ(clock.sleep_end(Clock::kNever), Clock::kNever);
  EXPECT_EQ(clock.sleep_until_end(Clock::kNever), Clock::kNever);
  EXPECT_EQ(clock.sleep_end(1), 40 * kMs);
  clock.set_timing(Clock::Timing::kExact);
  EXPECT_EQ(clock.sleep_end(1), 25 * kMs + 1);
}

// A deadline a model keeps on a tick runs in the sleep that ends there,
// with the clock at the tick, and not in one that ends a tick earlier.
TEST(ClockTiming, ADeviceSleepRunsTheDeadlinesUpToItsTickAndNoFurther) {
  Clock clock(Clock::Mode::kVirtual, nullptr, Clock::Timing::kDevice);
  std::vector<Ran> ran;
  Clock::Deadline d(clock, [&] { ran.push_back({"d", clock.now()}); });
  d.at(30 * kMs);
  clock.pass(5 * kMs);
  clock.sleep(1 * kUs);  // ends at 20 ms
  EXPECT_TRUE(ran.empty());
  clock.sleep(0);  // the next tick
  EXPECT_EQ(ran, (std::vector<Ran>{{"d", 30 * kMs}}));
  EXPECT_EQ(clock.now(), 30 * kMs);
}

int64_t host_monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return ns_of(t);
}

// A client's clock started where the board's did reads the board's time,
// whenever it was built; and its device-timing sleeps end on the board's
// ticks, which the instant the sleep ends says on the host's clock too.
TEST(ClockOrigin, ARealTimeClockReadsFromTheOriginItIsGiven) {
  Clock board(Clock::Mode::kRealTime);
  Clock client(Clock::Mode::kRealTime, nullptr, Clock::Timing::kDevice);
  client.set_origin(board.host_origin());
  EXPECT_EQ(client.host_origin(), board.host_origin());
  // Read in the order that bounds the client's reading whatever the host
  // does in between.
  const int64_t before = board.now();
  const int64_t read = client.now();
  const int64_t after = board.now();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  // An origin an hour back reads an hour on, give or take the reads.
  const int64_t hour = 3600 * kNsPerSecond;
  const int64_t host_before = host_monotonic();
  client.set_origin(host_before - hour);
  const int64_t on = client.now();
  const int64_t host_after = host_monotonic();
  EXPECT_GE(on, hour);
  EXPECT_LE(on, host_after - host_before + hour);

  // The sleep ends on one of the board's ticks, however far into one it
  // started.
  client.set_origin(board.host_origin());
  const int64_t asked = client.now();
  const int64_t end = client.sleep_end(1);
  const int64_t then = client.now();
  EXPECT_EQ(end % Clock::kTickNs, 0);
  EXPECT_GT(end, asked);
  // Two ticks on from the tick it was asked in, bounded by a reading after
  // it, so a host that stalls between the reads cannot fail it.
  EXPECT_LE(end, (then / Clock::kTickNs + 2) * Clock::kTickNs);
  EXPECT_EQ(client.sleep(1), 0);
  EXPECT_GE(board.now(), end) << "the sleep ended before its tick";
}

TEST(ClockOrigin, AVirtualClockHasNone) {
  Clock clock;
  EXPECT_THROW(clock.set_origin(host_monotonic()), std::logic_error);
}

}  // namespace
}  // namespace vboard
