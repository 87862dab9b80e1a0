// The touch driver through its node face: calibration records in, event
// records out, encoded by the mode and matrix in force when read, and the
// battery request.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "support.h"
#include "vboard/touch_panel.h"
#include "vboard/ts.h"

namespace vboard {
namespace {

using namespace test;

class TouchTest : public ::testing::Test {
 protected:
  TouchPanel panel_{TouchPanel::factory()};
  std::shared_ptr<TouchDriver> ts_ = std::make_shared<TouchDriver>(panel_);
  std::unique_ptr<File> file_ = open_node(ts_->node(), O_RDWR | O_NONBLOCK);
};

TEST_F(TouchTest, WriteTakesTheLittleEndianRecord) {
  const uint8_t rec[32] = {
      0x04, 0x03, 0x02, 0x01,  // An
      0xFE, 0xFF, 0xFF, 0xFF,  // Bn = -2
      0x00, 0x00, 0x00, 0x80,  // Cn = INT32_MIN
      0x10, 0x00, 0x00, 0x00,  // Dn
      0x00, 0x01, 0x00, 0x00,  // En
      0x00, 0x00, 0x01, 0x00,  // Fn
      0xA6, 0x7C, 0x08, 0x00,  // Divider = 556198
      0x01, 0x00, 0x00, 0x00,  // raw mode, padding
  };
  ASSERT_EQ(file_->write(rec, sizeof rec), 32);
  ASSERT_EQ(ts_->matrices().size(), 1u);
  const TsMatrix& m = ts_->matrices()[0];
  EXPECT_EQ(m.An, 0x01020304);
  EXPECT_EQ(m.Bn, -2);
  EXPECT_EQ(m.Cn, INT32_MIN);
  EXPECT_EQ(m.Dn, 16);
  EXPECT_EQ(m.En, 256);
  EXPECT_EQ(m.Fn, 65536);
  EXPECT_EQ(m.Divider, 556198);
  EXPECT_EQ(m.Sampling_mode, 1);
  EXPECT_TRUE(ts_->raw_mode());
}

TEST_F(TouchTest, WriteOfAnyOtherLengthIsRefused) {
  std::vector<uint8_t> buf(64, 0);
  for (size_t n : {0, 16, 24, 31, 33, 64}) EXPECT_EQ(file_->write(buf.data(), n), -EINVAL) << n;
  EXPECT_TRUE(ts_->matrices().empty());
}

struct ModeCase {
  uint8_t mode;
  uint32_t x_word, y_word;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << (c.mode ? "raw" : "calibrated");
}

class TouchMode : public TouchTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TouchMode, RecordIsEncodedByTheModeAtReadTime) {
  // Queued before the mode is known: the mode of the read decides.
  ts_->press_raw(TouchDriver::kPenMove, 291, 400);
  ts_->set_battery(812);
  // display x = raw x - 51, display y = raw y - 100
  send(*file_, TsMatrix{1, 0, -51, 0, 1, -100, 1, 0}, GetParam().mode);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.event, 2u);
  EXPECT_EQ(r.x, GetParam().x_word);
  EXPECT_EQ(r.y, GetParam().y_word);
  EXPECT_EQ(r.batt, 812u);
  EXPECT_EQ(ts_->pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TouchMode,
                         ::testing::Values(ModeCase{0, 240u << 16 | 291u, 300u << 16 | 400u}, ModeCase{1, 291u, 400u}));

TEST_F(TouchTest, BuiltInCalibrationTakesEachTargetBack) {
  send(*file_, kBuiltInMatrix, 0);
  for (const Sample& s : kBuiltIn) ts_->press(TouchDriver::kPenDown, s.x, s.y);
  for (const Sample& s : kBuiltIn) {
    Record r;
    ASSERT_EQ(receive(*file_, &r), 16);
    EXPECT_EQ(r.event, 1u);
    EXPECT_EQ(r.x >> 16, uint32_t(s.x));
    EXPECT_EQ(r.y >> 16, uint32_t(s.y));
    EXPECT_EQ(r.x & 0xFFF, uint32_t(s.rx));
    EXPECT_EQ(r.y & 0xFFF, uint32_t(s.ry));
  }
  int x, y;
  ASSERT_TRUE(ts_->map(512, 523, &x, &y));
  EXPECT_EQ(x, 239);
  EXPECT_EQ(y, 136);
}

TEST_F(TouchTest, MappingIsExactAndTruncatesTowardZero) {
  struct Case {
    TsMatrix m;
    int rx, ry, x, y;
  } cases[] = {
      {{1, 0, 0, 0, -1, 0, 2, 0}, 7, 7, 3, -3},                           // halves, both signs
      {{-1, 0, 0, 0, 1, 0, -2, 0}, 7, 7, 3, -3},                          // negative divider
      {{1 << 20, 1 << 20, 0, 0, 0, 0, 1 << 21, 0}, 4095, 4095, 4095, 0},  // products past 32 bits
      {{0, 0, INT32_MAX, 0, 0, INT32_MIN, 1, 0}, 0, 0, INT32_MAX, INT32_MIN},
  };
  for (const Case& c : cases) {
    send(*file_, c.m, 0);
    int x, y;
    ASSERT_TRUE(ts_->map(c.rx, c.ry, &x, &y));
    EXPECT_EQ(x, c.x) << c.m.An << "/" << c.m.Divider;
    EXPECT_EQ(y, c.y) << c.m.En << "/" << c.m.Divider;
  }
}

TEST_F(TouchTest, NegativePositionFillsTheHighHalf) {
  send(*file_, TsMatrix{1, 0, 0, 0, -1, 0, 2, 0}, 0);
  ts_->press_raw(TouchDriver::kPenDown, 7, 7);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.x, 3u << 16 | 7u);
  EXPECT_EQ(r.y, 0xFFFDu << 16 | 7u);
}

TEST_F(TouchTest, WithoutAUsableMatrixThePositionIsZero) {
  int x = -1, y = -1;
  EXPECT_FALSE(ts_->map(100, 100, &x, &y));
  ts_->press_raw(TouchDriver::kPenDown, 100, 200);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.x, 100u);
  EXPECT_EQ(r.y, 200u);

  send(*file_, TsMatrix{1, 0, 0, 0, 1, 0, 0, 0}, 0);  // divider 0
  EXPECT_FALSE(ts_->map(100, 100, &x, &y));
  EXPECT_EQ(x, -1);
  ts_->press_raw(TouchDriver::kPenDown, 100, 200);
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.x, 100u);
  EXPECT_EQ(r.y, 200u);
}

TEST_F(TouchTest, NothingPendingFailsWithEagainAfterAskingThePenOnce) {
  auto blocking = open_node(ts_->node(), O_RDWR);
  int asked = 0;
  ts_->on_idle([&] { ++asked; });
  Record r;
  EXPECT_EQ(receive(*file_, &r), -EAGAIN);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(receive(*blocking, &r), -EAGAIN);
  EXPECT_EQ(asked, 2);

  // What the pen queues while asked is read at once.
  ts_->on_idle([&] { ts_->press_raw(TouchDriver::kNothing, 1, 2); });
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.event, 4u);
}

TEST_F(TouchTest, ReadHandsOutOneWholeRecordOrNone) {
  ts_->press_raw(TouchDriver::kPenDown, 1, 1);
  ts_->press_raw(TouchDriver::kPenUp, 2, 2);
  uint8_t buf[32];
  EXPECT_EQ(file_->read(buf, 15), -EINVAL);
  EXPECT_EQ(ts_->pending(), 2u);
  EXPECT_EQ(file_->read(buf, 32), 16);
  EXPECT_EQ(ts_->pending(), 1u);
  EXPECT_EQ(buf[0], 1);
}

// A pen pressed all day on a board no program reads: the driver keeps the
// newest records, in order, and hands out the oldest of those first.
TEST_F(TouchTest, KeepsTheNewestPendingRecords) {
  const size_t presses = TouchDriver::kPendingKept + 5;
  for (size_t i = 0; i < presses; ++i)
    ts_->press_raw(TouchDriver::kPenMove, int(i & 0xfff), int(i >> 12 & 0xfff));
  ASSERT_EQ(ts_->pending(), TouchDriver::kPendingKept);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  // No matrix written: the raw bits are in the low half.
  EXPECT_EQ(r.x & 0xfff, 5u);
  EXPECT_EQ(r.y & 0xfff, 0u);
}

// A tool that calibrates over and over: the driver keeps its newest
// records, and the last one written is in force.
TEST_F(TouchTest, KeepsTheNewestCalibrationRecords) {
  const size_t writes = 4 * TouchDriver::kMatricesKept;
  for (size_t i = 0; i < writes; ++i) send(*file_, TsMatrix{int32_t(i), 0, 0, 0, 1, 0, 1, 0}, 0);
  ASSERT_LE(ts_->matrices().size(), TouchDriver::kMatricesKept);
  ASSERT_FALSE(ts_->matrices().empty());
  EXPECT_EQ(ts_->matrices().back().An, int32_t(writes - 1));
  EXPECT_EQ(ts_->matrices_taken(), writes) << "the count is of every record, not of those kept";
  int x = 0, y = 0;
  ASSERT_TRUE(ts_->map(1, 7, &x, &y));
  EXPECT_EQ(x, int(writes - 1));
  EXPECT_EQ(y, 7);
}

TEST_F(TouchTest, BatteryRequestFillsTwoLittleEndianBytes) {
  static_assert(TouchDriver::kBatteryRequest == 0x4002660EUL, "battery request number");
  EXPECT_EQ(file_->ioctl_arg_size(TouchDriver::kBatteryRequest), 2u);
  struct Case {
    int16_t reading;
    uint8_t lo, hi;
  } cases[] = {{800, 0x20, 0x03}, {-2, 0xFE, 0xFF}, {32767, 0xFF, 0x7F}};
  for (const Case& c : cases) {
    ts_->set_battery(c.reading);
    uint8_t arg[3] = {0xAA, 0xAA, 0xAA};
    ASSERT_EQ(file_->ioctl(TouchDriver::kBatteryRequest, arg), 0);
    EXPECT_EQ(arg[0], c.lo) << c.reading;
    EXPECT_EQ(arg[1], c.hi) << c.reading;
    EXPECT_EQ(arg[2], 0xAA) << "wrote past the 2-byte argument";
  }
  uint8_t arg[4] = {};
  EXPECT_EQ(file_->ioctl(ioc::make(ioc::kRead, 'f', 15, 2), arg), -ENOTTY);
  EXPECT_EQ(file_->ioctl(ioc::make(ioc::kRead, 'f', 14, 4), arg), -ENOTTY);
}

}  // namespace
}  // namespace vboard
