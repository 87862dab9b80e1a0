// The clock's deadlines: what a model schedules runs at its own instant, in
// time order, however long the move that crosses it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vboard/clock.h"

namespace vboard {
namespace {

constexpr int64_t kMs = 1000000;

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

}  // namespace
}  // namespace vboard
