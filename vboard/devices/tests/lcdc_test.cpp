// The display controller behind the framebuffer's request 0x46FF on a
// board that stays on.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support.h"
#include "vboard/fb.h"
#include "vboard/le.h"
#include "vboard/lcdc.h"

namespace vboard::test {
namespace {

// A program that sets the brightness over and over: the controller keeps
// its newest records, and the last one is the state.
TEST(DisplayController, KeepsTheNewestRecords) {
  using C = DisplayController;
  auto fb = std::make_shared<Framebuffer>(16);
  auto f = open_node(fb->node());
  std::vector<uint8_t> record(C::kRecordSize, 0);
  le::put32(record.data() + C::Offset::kCommand, C::kSetScreen);
  le::put32(record.data() + C::Offset::kScreenFlags, C::kBrightnessFlag);
  const uint32_t requests = 4 * C::kRecordsKept;
  for (uint32_t i = 0; i < requests; ++i) {
    le::put32(record.data() + C::Offset::kBrightness, i);
    ASSERT_EQ(f->ioctl(C::kRequest, record.data()), 0);
  }
  const auto& kept = fb->controller().records();
  ASSERT_LE(kept.size(), C::kRecordsKept);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(C::word(kept.back(), C::Offset::kBrightness), requests - 1);
  EXPECT_EQ(C::word(kept.front(), C::Offset::kBrightness), requests - kept.size()) << "the newest, in order";
  EXPECT_EQ(fb->controller().screen().brightness, requests - 1);
}

}  // namespace
}  // namespace vboard::test
