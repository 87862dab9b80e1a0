// The clock calls of a program built with 64-bit seconds on a 32-bit
// target (_TIME_BITS=64, set for this file alone) go to the C library's
// 64-bit entries (__clock_gettime64 and the like); they reach the
// machine's clock as the plain ones do. On a 64-bit target both are the
// same calls.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vboard/machine.h"

namespace {

static_assert(sizeof(time_t) == 8, "this file is built with 64-bit seconds");

TEST(Time64, SecondsOf64BitsReachTheMachinesClock) {
  vboard::Machine machine;
  vboard::Install install(machine);
  const int64_t s = 1000000000;
  timespec t;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &t), 0);
  EXPECT_EQ(int64_t(t.tv_sec) * s + t.tv_nsec, vboard::Clock::kBootNs);
  timeval tv;
  ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
  EXPECT_EQ(int64_t(tv.tv_sec), vboard::Clock::kEpochNs / s);
  EXPECT_EQ(int64_t(time(nullptr)), vboard::Clock::kEpochNs / s);
  const timespec ms{0, 1000000};
  EXPECT_EQ(nanosleep(&ms, nullptr), 0);
  EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &ms, nullptr), 0);
  EXPECT_EQ(machine.clock.now(), 2000000);
  const auto sleeps = machine.log.stamped<vboard::Sleep>();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].at_ns, 0);
  EXPECT_EQ(sleeps[0].what.ns, 1000000);
  EXPECT_EQ(sleeps[1].at_ns, 1000000);
  EXPECT_EQ(sleeps[1].what.ns, 1000000);
}

}  // namespace
