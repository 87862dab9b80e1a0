// The event handler in both of its branches, on a 480x272 16-bpp screen of
// the test's own. Nothing here reaches the touch driver or the file.
#include <string>

#include "fixture.h"

namespace {

// Feeds hand-made driver records straight to Touch_MsgHandler and checks what it leaves behind:
// the text printed, the tool's globals and the pixels of a fake screen. g_ts_mode selects the
// branch: CalibrationTest sets it to 1, DrawingTest leaves it at 0. In calibration, Press plays a
// whole stroke whose samples gather in the ring until the pen-up averages or rejects them. In
// drawing, a move is joined to the position kept from the event before. StartupTest only checks
// the usage text.
constexpr uint32_t kInk16 = 0x0000;
constexpr uint32_t kClear16 = 0x07E0;
// Differs from both the ink and the clear colour, so an untouched pixel can be told from a cleared
// one.
constexpr uint32_t kBackground = 0x1234;

class HandlerTest : public TouchcalTest {
 protected:
  void SetUp() override {
    TouchcalTest::SetUp();
    fb_.Fill(kBackground);
  }

  static std::string Event(uint32_t event, uint32_t x, uint32_t y, int* result = nullptr) {
    TS_DRV_PARAM msg = {event, x, y, 0};
    int r = 0;
    std::string printed = Printed([&] { r = Touch_MsgHandler(&msg); });
    if (result != nullptr) {
      *result = r;
    }
    return printed;
  }

  // One press of n down/move events at (x, y); returns what the pen-up
  // printed.
  static std::string Press(int n, uint32_t x, uint32_t y, uint8_t* count_before_up = nullptr) {
    // The trace of the down and the moves is dropped; callers look only at what the pen-up prints.
    Printed([&] {
      for (int i = 0; i < n; ++i) {
        TS_DRV_PARAM msg = {i == 0 ? TS_EVENT_PEN_DOWN : TS_EVENT_PEN_MOVE, x, y, 0};
        Touch_MsgHandler(&msg);
      }
    });
    // Read before the pen-up, because the handler empties the ring on it and buff_count is back at
    // 0 afterwards.
    if (count_before_up != nullptr) {
      *count_before_up = buff_count;
    }
    // Starts at a value other than 0, so that the 0 must have come from the handler.
    int result = -2;
    std::string printed = Event(3, x, y, &result);
    EXPECT_EQ(result, 0);
    return printed;
  }

  FakeFb fb_{480, 272, 16};
};

class CalibrationTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    g_ts_mode = 1;
  }
};

TEST_F(CalibrationTest, DownEventIsTracedQueuedAndShowsTheTarget) {
  int result = -2;
  EXPECT_EQ(Event(1, 500, 600, &result),
            "\t\t\t\tTouch_MsgHandler : event = 1, x=500, y=600, Sampling_pos=0\n"
            "\t\t Touch_Sample_Q : buff_count = 1 \n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Raw_sample[0].x, 500);
  // A sample's x goes into one slot and its y into the slot after it, so the first y is found at
  // 1.
  EXPECT_EQ(Raw_sample[1].y, 600);
  EXPECT_EQ(fb_.At(15, 15), kInk16);
  EXPECT_EQ(fb_.At(10, 15), kInk16);
  EXPECT_EQ(fb_.At(15, 20), kInk16);
}

TEST_F(CalibrationTest, ShortPressIsRejectedAndTheTargetStays) {
  uint8_t count = 0;
  // buff_count steps at samples 1, 14 and 27: 26 samples leave it at 2, one short of the 3 that an
  // accepted press reaches.
  const std::string printed = Press(26, 500, 600, &count);
  EXPECT_EQ(count, 2);
  EXPECT_NE(printed.find("\n\nGet More Sample data..!! \n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Average"), std::string::npos) << printed;
  EXPECT_EQ(Sampling_pos, 0);
  EXPECT_EQ(Screen_sample[0].x, 0);
  EXPECT_EQ(Screen_sample[0].y, 0);
  EXPECT_EQ(buff_count, 0) << "the ring starts afresh for the next press";

  // Cleared, then the same cross again.
  EXPECT_EQ(fb_.At(200, 200), kClear16);
  EXPECT_EQ(fb_.At(15, 15), kInk16);
  EXPECT_EQ(fb_.At(465, 136), kClear16);
}

TEST_F(CalibrationTest, PressOfTwentySevenSamplesMovesToTheNextTarget) {
  const std::string printed = Press(27, 500, 600);
  EXPECT_NE(printed.find("\n\nAverage : x=500, y=600, Sampling_pos=0\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Get More"), std::string::npos) << printed;
  EXPECT_EQ(Sampling_pos, 1);
  EXPECT_EQ(Screen_sample[0].x, 500);
  EXPECT_EQ(Screen_sample[0].y, 600);
  EXPECT_EQ(buff_count, 0);

  EXPECT_EQ(fb_.At(15, 15), kClear16) << "the old target is gone";
  EXPECT_EQ(fb_.At(465, 136), kInk16);
  EXPECT_EQ(fb_.At(200, 200), kClear16);

  // The next press is measured for target 1, untouched by the first.
  Press(30, 900, 520);
  EXPECT_EQ(Sampling_pos, 2);
  EXPECT_EQ(Screen_sample[0].x, 500);
  EXPECT_EQ(Screen_sample[1].x, 900);
  EXPECT_EQ(Screen_sample[1].y, 520);
  EXPECT_EQ(fb_.At(240, 257), kInk16);
}

// However long the pen stays down, a press that gave enough samples counts.
TEST_F(CalibrationTest, LongPressIsAccepted) {
  // The count steps once per 13 samples. Wrapping in eight bits, it would read 0 after 13 * 256
  // samples (step 256) and 2 after 13 * 256 + 14 (step 258), and both presses would be taken for
  // short ones.
  const int lengths[] = {27, 13 * 256, 13 * 256 + 14, 13 * 600};
  for (int n : lengths) {
    SCOPED_TRACE(n);
    // An accepted press moves on to target 1, so each length has to be put back to target 0.
    Sampling_pos = 0;
    const std::string printed = Press(n, 700, 800);
    EXPECT_NE(printed.find("\n\nAverage : x=700, y=800, Sampling_pos=0\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Get More"), std::string::npos) << printed;
    EXPECT_EQ(Sampling_pos, 1);
  }
}

TEST_F(CalibrationTest, OtherEventIdsOnlyRedrawTheTarget) {
  int result = -2;
  EXPECT_EQ(Event(5, 1, 2, &result), "\t\t\t\tTouch_MsgHandler : event = 5, x=1, y=2, Sampling_pos=0\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(queue_ep, 0);
  EXPECT_EQ(fb_.At(15, 15), kInk16);
  // Still the background: the cross was drawn without clearing first.
  EXPECT_EQ(fb_.At(200, 200), kBackground);
}

using DrawingTest = HandlerTest;

TEST_F(DrawingTest, StrokesJoinEachEventToThePreviousOne) {
  std::string printed = Event(1, 10, 10);
  printed += Event(2, 14, 10);
  printed += Event(2, 14, 13);
  EXPECT_EQ(printed,
            "\t\tTouch_MsgHandler : event = TS_EVENT_PEN_DOWN, x=10, y=10\n"
            "\t\tTouch_MsgHandler : event = TS_EVENT_PEN_MOVE, x=14, y=10\n"
            "\t\tTouch_MsgHandler : event = TS_EVENT_PEN_MOVE, x=14, y=13\n");
  // The horizontal stroke stops short of x = 14; the vertical one has both
  // ends.
  const PixelSet want = {{10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}, {14, 11}, {14, 12}, {14, 13}};
  EXPECT_EQ(fb_.PixelsEqualTo(kInk16), want);
  EXPECT_EQ(Old_pos_x, 14);
  EXPECT_EQ(Old_pos_y, 13);
  EXPECT_EQ(g_ts_mode, 0);
}

TEST_F(DrawingTest, PenUpInTheBottomRightCornerClears) {
  struct Case {
    uint32_t x;
    uint32_t y;
    bool clears;
  };
  // The corner starts at x = 470 and y = 262, and both must be reached: (469, 300) misses on x
  // alone, (480, 261) on y alone.
  const Case cases[] = {{470, 262, true}, {479, 271, true}, {469, 300, false}, {480, 261, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    // Wipes out the clear of the round before, which would otherwise pass for one of this round.
    fb_.Fill(kBackground);
    int result = -2;
    EXPECT_EQ(Event(3, c.x, c.y, &result), "\t\tTouch_MsgHandler : event = TS_EVENT_PEN_UP, x=" + std::to_string(c.x) +
                                               ", y=" + std::to_string(c.y) + "\n");
    EXPECT_EQ(result, 0);
    const uint32_t rest = c.clears ? kClear16 : kBackground;
    EXPECT_EQ(fb_.At(0, 0), rest);
    EXPECT_EQ(fb_.At(300, 100), rest);
    EXPECT_TRUE(fb_.GuardIntact());
  }
}

using StartupTest = TouchcalTest;

TEST_F(StartupTest, NoArgumentPrintsUsage) {
  char name[] = "touchcal";
  char* argv[] = {name, nullptr};
  int status = 0;
  const std::string printed = Printed([&] { status = touchcal_main(1, argv); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(printed,
            "usage: touchcal -option \n"
            "  -option \n"
            "   c : touch screen calibration mode\n"
            "   t : calibration data loading & Test mode\n");
}

}  // namespace
