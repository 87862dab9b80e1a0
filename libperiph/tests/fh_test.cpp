// FH: each operation is one request 0x46FF with the whole 1248-byte record;
// the display controller model keeps each record as it arrived, so the
// bytes at their offsets are checked there, and every byte an operation
// does not name must be zero.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace periph_test {
namespace {

constexpr unsigned long kRequest = 0x46FF;
// Has no bytes because OnBoard::ops() strips them; the payload is checked through the controller's
// records instead.
const vboard::NodeOp kRequestOp = vboard::op::ioctl("/dev/fb0", 0x46ff, 0);
constexpr size_t kRecordSize = 1248;

// Offset -> word, for the words an operation sets.
using Words = std::map<size_t, uint32_t>;

// With sends false the call must be refused before it reaches the device, and words stays empty.
// Otherwise words lists what the record must hold, and an offset left out is expected to be zero.
struct Op {
  const char* name;
  int (*call)();
  int result;
  bool sends;
  Words words;
};

void PrintTo(const Op& op, std::ostream* os) {
  *os << op.name;
}

// The level read back is dropped here, since the table looks only at the return value and the
// record sent; GetReportsWhatTheDriverSays checks the level.
int get_backlight() {
  int level = kUntouched;
  return FHGetLcdBacklight(&level);
}

// In the records whose first word is 3, the word at 1176 differs by operation and goes with the
// words filled in: 0x1 with 1180 and 1184, 0xE0 with 1204 to 1212. FHSetBPP sends the same shape
// as FHSetFormat, so 16 arrives as 6, 0, 1. Negative arguments arrive as two's complement, -2 as
// 0xFFFFFFFE, and FHEnable turns 5 and -1 alike into 1.
const Op kOps[] = {
    {"Backlight100", [] { return FHSetLcdBacklight(100); }, 0, true, {{0, 1}, {4, 8}, {20, 100}}},
    {"Backlight0", [] { return FHSetLcdBacklight(0); }, 0, true, {{0, 1}, {4, 8}, {20, 0}}},
    {"Backlight101", [] { return FHSetLcdBacklight(101); }, -1, false, {}},
    {"BacklightMinus1", [] { return FHSetLcdBacklight(-1); }, -1, false, {}},
    {"GetBacklight", get_backlight, 0, true, {{0, 2}, {4, 8}}},
    {"Backcolor", [] { return FHSetBackcolor(0x12345678); }, 0, true, {{0, 1}, {4, 4}, {16, 0x12345678}}},
    {"BackcolorNegative", [] { return FHSetBackcolor(-2); }, 0, true, {{0, 1}, {4, 4}, {16, 0xFFFFFFFE}}},
    {"Position", [] { return FHSetPosition(80, 104); }, 0, true, {{0, 3}, {1176, 0x1}, {1180, 80}, {1184, 104}}},
    {"PositionNegative",
     [] { return FHSetPosition(-3, -7); },
     0,
     true,
     {{0, 3}, {1176, 0x1}, {1180, 0xFFFFFFFD}, {1184, 0xFFFFFFF9}}},
    {"Priority", [] { return FHSetPriority(2); }, 0, true, {{0, 3}, {1176, 0x8}, {1196, 2}}},
    {"Format", [] { return FHSetFormat(7, 1, 2); }, 0, true, {{0, 3}, {1176, 0xE0}, {1204, 7}, {1208, 1}, {1212, 2}}},
    {"Bpp16", [] { return FHSetBPP(16); }, 0, true, {{0, 3}, {1176, 0xE0}, {1204, 6}, {1208, 0}, {1212, 1}}},
    {"Bpp24", [] { return FHSetBPP(24); }, 0, true, {{0, 3}, {1176, 0xE0}, {1204, 12}, {1208, 0}, {1212, 1}}},
    {"Bpp32", [] { return FHSetBPP(32); }, 0, true, {{0, 3}, {1176, 0xE0}, {1204, 13}, {1208, 0}, {1212, 0}}},
    {"Bpp8", [] { return FHSetBPP(8); }, -1, false, {}},
    {"Bpp15", [] { return FHSetBPP(15); }, -1, false, {}},
    {"WinSize", [] { return FHSetWinSize(480, 272); }, 0, true, {{0, 3}, {1176, 0x100}, {1216, 480}, {1220, 272}}},
    {"Enable5", [] { return FHEnable(5); }, 0, true, {{0, 3}, {1176, 0x2000}, {1244, 1}}},
    {"EnableMinus1", [] { return FHEnable(-1); }, 0, true, {{0, 3}, {1176, 0x2000}, {1244, 1}}},
    {"Enable0", [] { return FHEnable(0); }, 0, true, {{0, 3}, {1176, 0x2000}, {1244, 0}}},
};

class FhOps : public OnBoard, public testing::WithParamInterface<Op> {
 protected:
  // clear() empties the operation log but not the controller's records, so the record counts below
  // also rely on FHInit sending no record.
  void SetUp() override {
    ASSERT_EQ(FHInit("/dev/fb0"), 0);
    clear();
  }
  const std::vector<std::vector<uint8_t>>& records() const { return sb.fb->controller().records(); }
};

TEST_P(FhOps, SendTheirRecord) {
  const Op& op = GetParam();
  EXPECT_EQ(op.call(), op.result);
  if (!op.sends) {
    EXPECT_TRUE(ops().empty());
    EXPECT_TRUE(records().empty());
    return;
  }
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{kRequestOp});
  ASSERT_EQ(records().size(), 1u);
  const std::vector<uint8_t>& r = records()[0];
  ASSERT_EQ(r.size(), kRecordSize);
  // Visits all 312 words of the record, so a stray value at an offset the row does not name fails
  // the test as surely as a wrong named one.
  for (size_t at = 0; at < kRecordSize; at += 4) {
    auto named = op.words.find(at);
    EXPECT_EQ(vboard::DisplayController::word(r, at), named == op.words.end() ? 0 : named->second)
        << "word at offset " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Fh, FhOps, testing::ValuesIn(kOps),
                         [](const testing::TestParamInfo<Op>& info) { return std::string(info.param.name); });

// Refused operations are left out because they never issue the request, so an injected request
// failure could not show in their log.
std::vector<Op> sending_ops() {
  std::vector<Op> out;
  for (const Op& op : kOps)
    if (op.sends) out.push_back(op);
  return out;
}

// A separate suite that inherits the open framebuffer and the parameter type of FhOps but is
// instantiated with the sending rows only.
class FhFailing : public FhOps {};

TEST_P(FhFailing, FailWhenTheRequestFails) {
  const Op& op = GetParam();
  // Without a count the fault hits every use of the request. The mirror starts at -1 for each
  // test, so a backlight set that stored its level despite the failure would show below.
  fail_request("/dev/fb0", kRequest);
  EXPECT_EQ(op.call(), -1);
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::ioctl("/dev/fb0", 0x46ff, -EIO)});
  EXPECT_EQ(FBBrightness, -1) << "a failed request changed the brightness mirror";
}

INSTANTIATE_TEST_SUITE_P(Fh, FhFailing, testing::ValuesIn(sending_ops()),
                         [](const testing::TestParamInfo<Op>& info) { return std::string(info.param.name); });

using Fh = OnBoard;

TEST_F(Fh, BrightnessFollowsOnlySuccessfulSets) {
  ASSERT_EQ(FHInit("/dev/fb0"), 0);
  // The count 2 lets the set to 40 through and fails the set to 60. The later 101 is refused by
  // its range and sends no request.
  fail_request("/dev/fb0", kRequest, 2);
  EXPECT_EQ(FHSetLcdBacklight(40), 0);
  EXPECT_EQ(FBBrightness, 40);
  EXPECT_EQ(FHSetLcdBacklight(60), -1) << "the second request fails";
  EXPECT_EQ(FBBrightness, 40);
  EXPECT_EQ(FHSetLcdBacklight(101), -1);
  EXPECT_EQ(FBBrightness, 40);
  EXPECT_EQ(FHClose(), 0);
  EXPECT_EQ(FBBrightness, 40) << "Close keeps the last level";
  // The controller kept 40 as well, so mirror and screen still agree after the failed set.
  EXPECT_EQ(sb.fb->controller().screen().brightness, 40u);
}

TEST_F(Fh, GetReportsWhatTheDriverSays) {
  ASSERT_EQ(FHInit("/dev/fb0"), 0);
  ASSERT_EQ(FHSetLcdBacklight(40), 0);
  // Changed behind the library's back so that driver and mirror differ, 70 against 40; a Get
  // answered from the mirror would otherwise pass unnoticed.
  sb.fb->controller().set_brightness(70);
  int level = kUntouched;
  EXPECT_EQ(FHGetLcdBacklight(&level), 0);
  EXPECT_EQ(level, 70);
  EXPECT_EQ(FBBrightness, 40) << "Get only asks the driver";

  fail_request("/dev/fb0", kRequest);
  level = kUntouched;
  EXPECT_EQ(FHGetLcdBacklight(&level), -1);
  EXPECT_EQ(level, kUntouched);
}

TEST_F(Fh, InitTakesTheCallersPathBlocking) {
  // A second framebuffer with its own controller, so a library that ignored the path and opened
  // /dev/fb0 would be caught.
  sb.nodes.add("/dev/fb1", std::make_shared<vboard::Framebuffer>(32)->node());
  ASSERT_EQ(FHInit("/dev/fb1"), 0);
  ASSERT_EQ(FHSetPosition(1, 2), 0);
  // FBDrv is read after FHInit, so the expected open carries the descriptor the library stored.
  EXPECT_EQ(ops(), (std::vector<vboard::NodeOp>{vboard::op::open("/dev/fb1", O_RDWR, FBDrv),
                                                vboard::op::ioctl("/dev/fb1", 0x46ff, 0)}));
  EXPECT_TRUE(sb.fb->controller().records().empty()) << "the request went to the other node";
}

}  // namespace
}  // namespace periph_test
