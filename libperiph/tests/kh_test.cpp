// KH on the real panelio module: the byte each operation writes, the mirror
// it leaves, and the lines the module then drives, which in this process
// must always agree with the mirror.
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"

namespace periph_test {
namespace {

// One row of the write table: the call runs on outputs already set by `before`, and `bytes` and
// `mirror` are what must follow from it.
struct Write {
  const char* name;
  uint8_t before;  // command this process gave first: mirror and lines agree
  int (*call)();
  std::vector<uint8_t> bytes;
  int mirror;
};

void PrintTo(const Write& w, std::ostream* os) {
  *os << w.name;
}

// In a command byte the high nibble selects outputs and the low nibble gives their new values;
// unselected outputs keep theirs. So 0x55 on 0xA sets bits 0 and 2 and yields 0xF, while 0xC8 on
// 0x3 sets bit 3, clears bit 2 and yields 0xB. A mask beyond four bits spills over: 16 with on
// gives 0x10, which selects output 0 with value 0 and so switches it off.
const Write kWrites[] = {
    {"Leds5On", 0xFA, [] { return KHSetLedStatus(5, 1); }, {0x55}, 0xF},
    {"Led1Off", 0xF7, [] { return KHSetLedStatus(2, 0); }, {0x20}, 0x5},
    {"NoMaskSelectsNothing", 0xF9, [] { return KHSetLedStatus(0, 1); }, {0x00}, 0x9},
    {"Mask8IsHostPower", 0xF0, [] { return KHSetLedStatus(8, 1); }, {0x88}, 0x8},
    {"Mask15", 0xF0, [] { return KHSetLedStatus(15, 1); }, {0xFF}, 0xF},
    {"Mask16SwitchesLed0Off", 0xF1, [] { return KHSetLedStatus(16, 1); }, {0x10}, 0x0},
    {"NegativeMaskOff", 0xFF, [] { return KHSetLedStatus(-1, 0); }, {0xF0}, 0x0},
    {"HostPowerAnyNonZero", 0xF0, [] { return KHSetHostPowerStatus(7); }, {0x88}, 0x8},
    {"HostPowerOff", 0xFF, [] { return KHSetHostPowerStatus(0); }, {0x80}, 0x7},
    {"WriteDrvTwoOutputs", 0xF2, [] { return KHWriteDrv(0x31); }, {0x31}, 0x1},
    {"WriteDrvHighBits", 0xF3, [] { return KHWriteDrv(char(0xC8)); }, {0xC8}, 0xB},
};

class KhWrites : public OnBoard, public testing::WithParamInterface<Write> {
 protected:
  void SetUp() override {
    ASSERT_EQ(KHInit(), 0);
    // Each `before` has 0xF as its high nibble, so this one command fixes all four outputs
    // whatever state they were in.
    ASSERT_EQ(KHWriteDrv(char(GetParam().before)), 0);
    ASSERT_EQ(CurrentData, GetParam().before & 0xF);
    ASSERT_EQ(output_bits(sb), CurrentData);
    // Drops the record of the setup's own traffic, so that the tests see only the operation under
    // test.
    clear();
  }
};

TEST_P(KhWrites, OneByteThenMirrorAndLines) {
  const Write& w = GetParam();
  EXPECT_EQ(w.call(), 0);
  EXPECT_EQ(written("/dev/panelio"), w.bytes);
  // Comparing the whole list also rules out a second write or a read beside the expected one.
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::write("/dev/panelio", 1, 1)});
  EXPECT_EQ(CurrentData, w.mirror);
  EXPECT_EQ(output_bits(sb), w.mirror) << "the module's lines";
}

// The module refuses the byte when it cannot copy it from the caller.
TEST_P(KhWrites, FailedWriteKeepsTheMirror) {
  const Write& w = GetParam();
  const int before = CurrentData;
  // Comes after SetUp's command, which has to succeed; from here the write ends in -EFAULT and the
  // mirror may not run ahead of the lines.
  fault_user_memory();
  EXPECT_EQ(w.call(), -1);
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::write("/dev/panelio", 1, -EFAULT)});
  EXPECT_EQ(CurrentData, before);
  EXPECT_EQ(output_bits(sb), before);
}

// A write that returns 0 took nothing: the module saw no command.
TEST_P(KhWrites, WriteThatTakesNoByteKeepsTheMirror) {
  const Write& w = GetParam();
  const int before = CurrentData;
  sb.nodes.inject(vboard::Fault::short_write("/dev/panelio", 0));
  EXPECT_EQ(w.call(), -1);
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::write("/dev/panelio", 1, 0)});
  EXPECT_EQ(CurrentData, before);
  EXPECT_EQ(output_bits(sb), before);
}

INSTANTIATE_TEST_SUITE_P(Kh, KhWrites, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<Write>& info) { return std::string(info.param.name); });

// Every operation while the family is not open, before any Init and after
// Close: nothing written, mirror and out-parameters untouched.
struct Closed {
  const char* name;
  int (*call)(int* out);
};

void PrintTo(const Closed& c, std::ostream* os) {
  *os << c.name;
}

const Closed kClosed[] = {
    {"WriteDrv", [](int*) { return KHWriteDrv(0x11); }},
    {"SetLed", [](int*) { return KHSetLedStatus(1, 1); }},
    {"SetHostPower", [](int*) { return KHSetHostPowerStatus(1); }},
    {"GetLed", KHGetLedStatus},
    {"GetHostPower", KHGetHostPowerStatus},
};

// The bool chooses the closed state: false for before any Init, true for after Init, a command and
// Close.
class KhClosed : public OnBoard, public testing::WithParamInterface<std::tuple<Closed, bool>> {};

TEST_P(KhClosed, RefusesAndChangesNothing) {
  const Closed& c = std::get<0>(GetParam());
  if (std::get<1>(GetParam())) {
    ASSERT_EQ(KHInit(), 0);
    ASSERT_EQ(KHWriteDrv(char(0xF5)), 0);
    ASSERT_EQ(KHClose(), 0);
  }
  // Sampled rather than fixed, because the two ways of being closed can leave different values.
  const int mirror = CurrentData;
  const int lines = output_bits(sb);
  clear();
  // A getter could legitimately store 0 or 1, so only a value outside its results shows that
  // nothing was stored.
  int out = kUntouched;
  EXPECT_EQ(c.call(&out), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(CurrentData, mirror);
  EXPECT_EQ(output_bits(sb), lines);
  // Needed beside the value checks: after 0xF5, a stray 0x11 would set output 0, which is already
  // on, and change neither mirror nor lines.
  EXPECT_TRUE(ops().empty());
}

// Pairs each operation with both closed states; the suffix keeps the two test names distinct, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(Kh, KhClosed, testing::Combine(testing::ValuesIn(kClosed), testing::Bool()),
                         [](const testing::TestParamInfo<KhClosed::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_AfterClose" : "_BeforeInit");
                         });

using Kh = OnBoard;

TEST_F(Kh, GettersReportTheMirror) {
  ASSERT_EQ(KHInit(), 0);
  ASSERT_EQ(KHSetLedStatus(7, 1), 0);
  ASSERT_EQ(KHSetHostPowerStatus(1), 0);
  clear();
  int leds = kUntouched, power = kUntouched;
  EXPECT_EQ(KHGetLedStatus(&leds), 0);
  EXPECT_EQ(KHGetHostPowerStatus(&power), 0);
  // The mirror has bit 3 set as well, but the LED getter leaves it out, and the power getter
  // reports it as 1, not 8.
  EXPECT_EQ(leds, 7);
  EXPECT_EQ(power, 1);
  EXPECT_TRUE(ops().empty()) << "the getters do not talk to the device";
}

// Another process switched everything on before this one started.
TEST_F(Kh, FreshMirrorIgnoresWhatTheLinesShow) {
  // Has to precede Init, so that an Init that read the lines back would show up as non-zero
  // getters.
  preset_outputs(0xFF);
  ASSERT_EQ(output_bits(sb), 0xF);
  ASSERT_EQ(KHInit(), 0);
  int leds = kUntouched, power = kUntouched;
  EXPECT_EQ(KHGetLedStatus(&leds), 0);
  EXPECT_EQ(KHGetHostPowerStatus(&power), 0);
  EXPECT_EQ(leds, 0);
  EXPECT_EQ(power, 0);
}

TEST_F(Kh, MirrorSurvivesCloseAndInit) {
  ASSERT_EQ(KHInit(), 0);
  ASSERT_EQ(KHWriteDrv(char(0xFD)), 0);
  ASSERT_EQ(KHClose(), 0);
  EXPECT_EQ(CurrentData, 0xD);
  ASSERT_EQ(KHInit(), 0);
  EXPECT_EQ(CurrentData, 0xD);
  int leds = kUntouched;
  EXPECT_EQ(KHGetLedStatus(&leds), 0);
  // 0xD is binary 1101: bit 3 is host power, which leaves 101 for the LEDs.
  EXPECT_EQ(leds, 0x5);
}

}  // namespace
}  // namespace periph_test
