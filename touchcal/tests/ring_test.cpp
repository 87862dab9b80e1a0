#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using RingTest = TouchcalTest;

void Queue(int32_t x, int32_t y) {
  const POINT p{x, y};
  Touch_Sample_Q(&p);
}

TEST_F(RingTest, BuffCountStepsEveryThirteenSamples) {
  const std::map<int, int> traced = {{1, 1}, {14, 2}, {27, 3}, {40, 4}};
  for (int n = 1; n <= 40; ++n) {
    const std::string printed = Printed([&] { Queue(n, 1000 + n); });
    const auto it = traced.find(n);
    if (it == traced.end()) {
      EXPECT_EQ(printed, "") << "sample " << n;
    } else {
      EXPECT_EQ(printed, "\t\t Touch_Sample_Q : buff_count = " + std::to_string(it->second) + " \n") << "sample " << n;
    }
  }
  EXPECT_EQ(buff_count, 4);
}

// A long press goes on catching the ring up; the count stops at its top
// instead of wrapping back to a value that reads as a short press.
TEST_F(RingTest, BuffCountHoldsAtItsTop) {
  const int lengths[] = {
      13 * 255,       // the last step it really counts
      13 * 255 + 1,   // would be 256, i.e. 0
      13 * 256 + 14,  // would read 2, too short to accept
      13 * 300,
  };
  for (int samples : lengths) {
    SCOPED_TRACE(samples);
    Clear_Sample_Q();
    Printed([&] {
      for (int n = 1; n < samples; ++n) Queue(n, n);
    });
    const std::string printed = Printed([&] { Queue(samples, samples); });
    EXPECT_EQ(buff_count, 255);
    // The catch-ups go on every 13 samples and are still traced.
    EXPECT_EQ(printed, samples % 13 == 1 ? "\t\t Touch_Sample_Q : buff_count = 255 \n" : "");
  }
}

// The 13th sample's x lands in the last slot; its y has nowhere to go inside
// the ring and must not appear anywhere (ASan flags a write past the array).
TEST_F(RingTest, YOfTheLastSlotIsDropped) {
  for (int n = 1; n <= 13; ++n) {
    Queue(n, 1000 + n);
  }
  EXPECT_EQ(Raw_sample[24].x, 13);
  EXPECT_EQ(Raw_sample[0].y, 0) << "not wrapped into slot 0";
  for (const POINT& slot : Raw_sample) {
    EXPECT_NE(slot.y, 1013);
  }

  // The next sample carries on at slot 1, as if the y had been written.
  Queue(14, 1014);
  EXPECT_EQ(Raw_sample[1].x, 14);
  EXPECT_EQ(Raw_sample[2].y, 1014);
}

TEST_F(RingTest, ClearEmptiesTheRing) {
  for (int n = 1; n <= 30; ++n) {
    Queue(n, n);
  }
  Clear_Sample_Q();
  EXPECT_EQ(queue_ep, 0);
  EXPECT_EQ(queue_sp, 0);
  EXPECT_EQ(buff_count, 0);
  for (const POINT& slot : Raw_sample) {
    EXPECT_EQ(slot.x, 0);
    EXPECT_EQ(slot.y, 0);
  }
  // A press after the clear counts from the start again.
  EXPECT_EQ(Printed([] { Queue(1, 1); }), "\t\t Touch_Sample_Q : buff_count = 1 \n");
}

// Slots 2..22 are filled directly; 0, 1, 23 and 24 hold a value that would
// spoil any result that read them.
TEST_F(RingTest, AverageTrimsTheExtremesOfTheMiddleSlots) {
  struct Case {
    const char* name;
    std::vector<int32_t> xs;  // slots 2..22
    std::vector<int32_t> ys;
    POINT want;
  };
  std::vector<int32_t> outliers_x(21, 100);
  outliers_x.front() = 900;  // the first slot seeds both extremes
  outliers_x.back() = 50;
  std::vector<int32_t> outliers_y(21, 700);
  outliers_y[5] = 20;
  outliers_y[11] = 4000;
  // 0 and 100 trimmed, eighteen 11s and one 10 left: 208 / 19 = 10.9.
  std::vector<int32_t> truncating(21, 11);
  truncating[0] = 0;
  truncating[1] = 100;
  truncating[20] = 10;
  // Ties: one of each extreme is dropped, the twin stays: 570 / 19.
  std::vector<int32_t> ties(21, 30);
  ties[3] = ties[4] = 10;
  ties[7] = ties[8] = 50;

  const Case cases[] = {
      {"constant", std::vector<int32_t>(21, 500), std::vector<int32_t>(21, 600), {500, 600}},
      {"outliers", outliers_x, outliers_y, {100, 700}},
      {"truncating", truncating, truncating, {10, 10}},
      {"ties", ties, ties, {30, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i : {0, 1, 23, 24}) {
      Raw_sample[i] = {100000, 100000};
    }
    for (int i = 0; i < 21; ++i) {
      Raw_sample[2 + i] = {c.xs[i], c.ys[i]};
    }
    POINT avg{-1, -1};
    Avrage_Sample(&avg);
    EXPECT_EQ(avg.x, c.want.x);
    EXPECT_EQ(avg.y, c.want.y);
  }
}

}  // namespace
