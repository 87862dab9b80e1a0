// IH: the video driver's requests, and the mode switch whose panel and
// window steps go through IH and FH in a fixed order whatever the mode
// request did. The sequence is read off the trace of both nodes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"

namespace periph_test {
namespace {

constexpr unsigned long kPanelOff = 0x20007412, kPanelOn = 0x20007413;
constexpr unsigned long kMode0 = 0x2000740B, kMode9 = 0x2000740C, kMode10 = 0x2000740D, kMode13 = 0x2000740E,
                        kMode14 = 0x2000740F;
constexpr unsigned long kFocus = 0x80147410, kGamma = 0x80147411;
constexpr unsigned long kFbControl = 0x46FF;

// Combines the bytes as unsigned and converts last, so no shift runs into a sign bit: FD FF FF FF
// gives -3. The caller must make sure that four bytes exist from the offset on.
int32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

// Only IH is opened here. A test that expects window moves has to open FH itself, because FH
// refuses while it is not open.
class Ih : public OnBoard {
 protected:
  void SetUp() override {
    ASSERT_EQ(IHInit(), 0);
    clear();
  }

  // The requests in order: "0x2000740b" for the video driver, "window x,y"
  // for a window move that reached the display controller, "!" appended
  // to a request that failed.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    // Reads the log directly rather than through ops(), which strips the bytes needed to recognise
    // a window move.
    for (const vboard::NodeOp& e : vboard::ops(sb.log)) {
      char line[64];
      // Opens, reads and writes are listed too, so an operation that does not belong in the
      // sequence breaks the comparison instead of passing unseen.
      if (e.op != vboard::Op::kIoctl) {
        out.push_back(e.node + " " + vboard::name(e.op));
        continue;
      }
      // The size is tested before any word is read, which keeps le32 inside the record. First word
      // 3 with 1 at offset 1176 is the record FHSetPosition sends; any other request is printed by
      // its node and number.
      if (e.node == "/dev/fb0" && e.arg == kFbControl && e.bytes.size() == 1248 && le32(e.bytes, 0) == 3 &&
          le32(e.bytes, 1176) == 1)
        std::snprintf(line, sizeof line, "window %d,%d", le32(e.bytes, 1180), le32(e.bytes, 1184));
      else
        std::snprintf(line, sizeof line, "%s 0x%08x", e.node.c_str(), unsigned(e.arg));
      // The text is built from the request as sent, so a failed window move still shows its
      // position, as in "window 0,0!".
      out.push_back(std::string(line) + (e.result < 0 ? "!" : ""));
    }
    return out;
  }
};

// One switch with its conditions and the full expected trace. The fault fields are used only when
// fault_node is set.
struct Switch {
  const char* name;
  int mode;
  bool fh_open;
  const char* fault_node;  // request that fails, or nullptr
  unsigned long fault_request;
  int result;
  std::vector<std::string> steps;
  const char* printed;
};

void PrintTo(const Switch& s, std::ostream* os) {
  *os << s.name;
}

// Must give the same text as steps() for the video driver, node name and eight padded hex digits
// included: kMode0 becomes "/dev/i2cdrv 0x2000740b".
std::string req(unsigned long r) {
  char line[32];
  std::snprintf(line, sizeof line, "/dev/i2cdrv 0x%08lx", r);
  return line;
}

const char kUnknown[] = "Unknown Output Mode\n";

// Mode 0 sends its mode request first, then panel on, then the window to 0,0. Any other mode turns
// the panel off first and ends with the window at 80,104, even an unknown one that sends no mode
// request. The result depends on the mode request alone: a failed panel or window step still gives
// 0, while a failed or unknown mode gives -1 after the remaining steps have run. With FH closed
// the window step leaves no trace and the result stays 0.
const Switch kSwitches[] = {
    {"Lcd", 0, true, nullptr, 0, 0, {req(kMode0), req(kPanelOn), "window 0,0"}, ""},
    {"Mode9", 9, true, nullptr, 0, 0, {req(kPanelOff), req(kMode9), "window 80,104"}, ""},
    {"Mode10", 10, true, nullptr, 0, 0, {req(kPanelOff), req(kMode10), "window 80,104"}, ""},
    {"Mode13", 13, true, nullptr, 0, 0, {req(kPanelOff), req(kMode13), "window 80,104"}, ""},
    {"Mode14", 14, true, nullptr, 0, 0, {req(kPanelOff), req(kMode14), "window 80,104"}, ""},
    {"Mode9FhClosed", 9, false, nullptr, 0, 0, {req(kPanelOff), req(kMode9)}, ""},
    {"LcdFhClosed", 0, false, nullptr, 0, 0, {req(kMode0), req(kPanelOn)}, ""},
    {"ModeMinus1", -1, true, nullptr, 0, -1, {req(kPanelOff), "window 80,104"}, kUnknown},
    {"Mode1", 1, true, nullptr, 0, -1, {req(kPanelOff), "window 80,104"}, kUnknown},
    {"Mode15", 15, true, nullptr, 0, -1, {req(kPanelOff), "window 80,104"}, kUnknown},
    {"Mode13Fails", 13, true, "/dev/i2cdrv", kMode13, -1, {req(kPanelOff), req(kMode13) + "!", "window 80,104"}, ""},
    {"LcdFails", 0, true, "/dev/i2cdrv", kMode0, -1, {req(kMode0) + "!", req(kPanelOn), "window 0,0"}, ""},
    {"PanelOffFails", 13, true, "/dev/i2cdrv", kPanelOff, 0, {req(kPanelOff) + "!", req(kMode13), "window 80,104"}, ""},
    {"PanelOnFails", 0, true, "/dev/i2cdrv", kPanelOn, 0, {req(kMode0), req(kPanelOn) + "!", "window 0,0"}, ""},
    {"WindowFails", 0, true, "/dev/fb0", kFbControl, 0, {req(kMode0), req(kPanelOn), "window 0,0!"}, ""},
};

class IhSwitch : public Ih, public testing::WithParamInterface<Switch> {};

TEST_P(IhSwitch, RequestsInOrder) {
  const Switch& s = GetParam();
  if (s.fh_open) {
    ASSERT_EQ(FHInit("/dev/fb0"), 0);
  }
  // Injected after FHInit so that opening is not disturbed. The null check comes first because
  // fail_request builds a std::string from the name.
  if (s.fault_node) fail_request(s.fault_node, s.fault_request);
  // Removes the open that FHInit logged, which steps() would otherwise list ahead of the switch.
  clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(IHSetVideoMode(s.mode), s.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), s.printed);
  EXPECT_EQ(steps(), s.steps);
}

INSTANTIATE_TEST_SUITE_P(Modes, IhSwitch, testing::ValuesIn(kSwitches),
                         [](const testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

// The window position the display controller ends up with, and the
// panel's power, after a switch away from the LCD and back.
TEST_F(Ih, SwitchLeavesPanelAndWindow) {
  ASSERT_EQ(FHInit("/dev/fb0"), 0);
  // Leaves the LCD first so that the way back has something to undo; x and y of 0 after the second
  // switch then show a real move from 80,104.
  ASSERT_EQ(IHSetVideoMode(13), 0);
  EXPECT_FALSE(sb.video->lcd_on());
  EXPECT_EQ(sb.video->mode(), 13);
  EXPECT_EQ(sb.fb->controller().window().x, 80);
  EXPECT_EQ(sb.fb->controller().window().y, 104);
  ASSERT_EQ(IHSetVideoMode(0), 0);
  EXPECT_TRUE(sb.video->lcd_on());
  EXPECT_EQ(sb.video->mode(), 0);
  EXPECT_EQ(sb.fb->controller().window().x, 0);
  EXPECT_EQ(sb.fb->controller().window().y, 0);
}

// A call that must produce exactly one request on the video driver's node.
struct Request {
  const char* name;
  int (*call)();
  unsigned long request;
  std::vector<int32_t> record;  // the 5 words sent, empty for no record
};

void PrintTo(const Request& r, std::ostream* os) {
  *os << r.name;
}

// IHSetLcdPower treats every non-zero argument tried here as on, -1 included. IHGammaCorrection
// puts its third argument into the last word, so 1, 2, 3 is sent as 1, 2, 0, 0, 3; the distinct
// values would expose swapped arguments.
const Request kRequests[] = {
    {"PanelOn", [] { return IHSetLcdPower(1); }, kPanelOn, {}},
    {"PanelOnAnyNonZero", [] { return IHSetLcdPower(2); }, kPanelOn, {}},
    {"PanelOnNegative", [] { return IHSetLcdPower(-1); }, kPanelOn, {}},
    {"PanelOff", [] { return IHSetLcdPower(0); }, kPanelOff, {}},
    {"Focus", [] { return IHMoveFocus(3, -4); }, kFocus, {3, -4, 0, 0, 0}},
    {"Gamma", [] { return IHGammaCorrection(1, 2, 3); }, kGamma, {1, 2, 0, 0, 3}},
};

class IhRequest : public Ih, public testing::WithParamInterface<Request> {};

TEST_P(IhRequest, SendsOneRequest) {
  const Request& r = GetParam();
  EXPECT_EQ(r.call(), 0);
  ASSERT_EQ(vboard::ops(sb.log).size(), 1u);
  const vboard::NodeOp e = vboard::ops(sb.log)[0];
  EXPECT_EQ(e.node, "/dev/i2cdrv");
  EXPECT_EQ(e.arg, r.request);
  std::vector<int32_t> words;
  // The bound makes a request without a record yield no words, which matches the empty record of
  // the panel rows.
  for (size_t at = 0; at + 4 <= e.bytes.size(); at += 4) words.push_back(le32(e.bytes, at));
  EXPECT_EQ(words, r.record);
}

TEST_P(IhRequest, FailsWhenTheRequestFails) {
  const Request& r = GetParam();
  // The fault is tied to this row's request number, so a call that sent a different request would
  // not fail and the test would notice.
  fail_request("/dev/i2cdrv", r.request);
  EXPECT_EQ(r.call(), -1);
  EXPECT_EQ(ops(), std::vector<vboard::NodeOp>{vboard::op::ioctl("/dev/i2cdrv", uint32_t(r.request), -EIO)});
}

INSTANTIATE_TEST_SUITE_P(Ih, IhRequest, testing::ValuesIn(kRequests),
                         [](const testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

// The value the driver holds, how its read goes wrong if at all, and what the caller must then
// see. In the failing rows out is kUntouched, meaning the caller's variable was not written.
struct ModeRead {
  const char* name;
  int mode;        // what the driver holds
  int read_error;  // errno the driver's read fails with, or 0
  bool no_byte;    // the read delivers nothing
  int result;
  int out;
};

void PrintTo(const ModeRead& m, std::ostream* os) {
  *os << m.name;
}

// The driver's byte is taken as signed: 0xFF arrives as -1 and 0x80 as 128 - 256 = -128. A read
// that delivers no byte counts as a failure just like one that reports an error.
const ModeRead kReads[] = {
    {"Lcd", 0, 0, false, 0, 0},
    {"Mode13", 13, 0, false, 0, 13},
    {"ByteFFIsMinus1", 0xFF, 0, false, 0, -1},
    {"Byte80IsMinus128", 0x80, 0, false, 0, -128},
    {"ReadFails", 13, EIO, false, -1, kUntouched},
    {"NoByte", 13, 0, true, -1, kUntouched},
};

class IhRead : public Ih, public testing::WithParamInterface<ModeRead> {};

TEST_P(IhRead, OneByteSignExtended) {
  const ModeRead& m = GetParam();
  // Set in the driver model directly, because IHSetVideoMode would reject values such as 0xFF and
  // would add its own requests to the log.
  sb.video->set_mode(m.mode);
  if (m.read_error) sb.nodes.inject(vboard::Fault::failing("/dev/i2cdrv", vboard::Op::kRead, m.read_error));
  if (m.no_byte) sb.nodes.inject(vboard::Fault::short_read("/dev/i2cdrv", 0));
  int out = kUntouched;
  EXPECT_EQ(IHGetVideoMode(&out), m.result);
  EXPECT_EQ(out, m.out);
  // Holds for the failing rows too: a read that fails or comes back empty is not tried again.
  ASSERT_EQ(vboard::ops(sb.log).size(), 1u);
  const vboard::NodeOp e = vboard::ops(sb.log)[0];
  EXPECT_EQ(e.node, "/dev/i2cdrv");
  EXPECT_EQ(e.op, vboard::Op::kRead);
  // For a read the logged argument is the count asked for, so it is 1 even when nothing was
  // delivered.
  EXPECT_EQ(e.arg, 1u) << "one byte asked for";
}

INSTANTIATE_TEST_SUITE_P(Ih, IhRead, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<ModeRead>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace periph_test
