// TH and DH: one read request each. The battery reading becomes a level by
// its bands; the jack word passes through unchanged.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace periph_test {
namespace {

constexpr unsigned long kBatteryRequest = 0x4002660E;
constexpr unsigned long kJackRequest = 0x40046400;

struct Band {
  int16_t reading;
  int level;
};

void PrintTo(const Band& b, std::ostream* os) {
  *os << b.reading << " -> " << b.level;
}

// Both sides of every edge; an edge itself belongs to the level below.
const Band kBands[] = {
    {32767, 4}, {811, 4}, {810, 3}, {781, 3}, {780, 2}, {771, 2},
    {770, 1},   {721, 1}, {720, 0}, {0, 0},   {-5, 0},  {-32768, 0},
};

class Th : public OnBoard {
 protected:
  void SetUp() override {
    ASSERT_EQ(THInit(), 0);
    clear();
  }
};

class Battery : public Th, public testing::WithParamInterface<Band> {};

TEST_P(Battery, LevelByBands) {
  sb.ts->set_battery(GetParam().reading);
  int level = kUntouched;
  EXPECT_EQ(THGetBatteryStatus(&level), 0);
  EXPECT_EQ(level, GetParam().level);
  ASSERT_EQ(vboard::ops(sb.log).size(), 1u);
  const vboard::NodeOp e = vboard::ops(sb.log)[0];
  EXPECT_EQ(e.node, "/dev/ts");
  EXPECT_EQ(e.op, vboard::Op::kIoctl);
  EXPECT_EQ(e.arg, kBatteryRequest);
  const auto r = uint16_t(GetParam().reading);
  EXPECT_EQ(e.bytes, (std::vector<uint8_t>{uint8_t(r), uint8_t(r >> 8)})) << "the driver's 2 bytes, little-endian";
}

INSTANTIATE_TEST_SUITE_P(Readings, Battery, testing::ValuesIn(kBands));

TEST_F(Th, FailedRequestLeavesTheLevel) {
  fail_request("/dev/ts", kBatteryRequest);
  int level = kUntouched;
  EXPECT_EQ(THGetBatteryStatus(&level), -1);
  EXPECT_EQ(level, kUntouched);
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::ioctl("/dev/ts", 0x4002660e, -EIO)});
}

class Dh : public OnBoard {
 protected:
  void SetUp() override {
    ASSERT_EQ(DHInit(), 0);
    clear();
  }
};

class Jack : public Dh, public testing::WithParamInterface<uint32_t> {};

TEST_P(Jack, WordPassesThrough) {
  sb.jack->set_status(GetParam());
  int status = kUntouched;
  EXPECT_EQ(DHGetJackStatus(&status), 0);
  EXPECT_EQ(uint32_t(status), GetParam());
  ASSERT_EQ(vboard::ops(sb.log).size(), 1u);
  const vboard::NodeOp e = vboard::ops(sb.log)[0];
  EXPECT_EQ(e.node, "/dev/detect_drv2");
  EXPECT_EQ(e.arg, kJackRequest);
  EXPECT_EQ(e.bytes.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Words, Jack, testing::Values(0u, 1u, 0x5A5A5A5Bu, 0x80000000u, 0xFFFFFFFFu));

// A failed request is reported, and the caller's word still gets 0 rather
// than whatever it held.
TEST_F(Dh, FailedRequestIsReportedWithStatusZero) {
  sb.jack->set_status(1);
  fail_request("/dev/detect_drv2", kJackRequest);
  int status = kUntouched;
  EXPECT_EQ(DHGetJackStatus(&status), -1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::ioctl("/dev/detect_drv2", 0x40046400, -EIO)});
}

}  // namespace
}  // namespace periph_test
