// PH: the receive window as a pure function of the bytes pushed, and the
// queries against the power microcontroller on the board's pseudo-terminal,
// asserted through what crossed the port (the requests written, the flushes
// and every poll with what it yielded) and through the board's virtual
// clock, which records each sleep: no result depends on the host's time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "periph.h"
#include "vboard/machine.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Sleeps = std::vector<std::pair<int64_t, int64_t>>;  // (when, how long) in ns

constexpr int64_t kMs = 1000000;

constexpr int kUntouched = 0x5A5A5A5A;
const Bytes kAcInRequest = {0x55, 0xC0, 0x00, 0x00, 0xC0, 0xFE};
const Bytes kPowerOffRequest = {0x55, 0xE0, 0x00, 0x00, 0xE0, 0xFE};

void reset_ph() {
  ttyS1 = -1;
  std::memset(&oldio, 0, sizeof oldio);
  std::memset(&newio, 0, sizeof newio);
  std::memset(Queue, 0, sizeof Queue);
  rx_sp = 0;
  rx_ep = 0;
  AcInFlag = -1;
  PowerOffFlag = -1;
}

void push(const Bytes& bytes) {
  for (uint8_t b : bytes) PHProtocolQ(b);
}

Bytes window() {
  Bytes w;
  for (int i = 0; i < 6; ++i) w.push_back(Queue[(rx_sp + i) % 6]);
  return w;
}

// ctest runs every test in a process of its own, where this one sees the
// values the library was loaded with.
TEST(PhLoad, GlobalsStartClosedAndUnreported) {
  EXPECT_EQ(ttyS1, -1);
  EXPECT_EQ(AcInFlag, -1);
  EXPECT_EQ(PowerOffFlag, -1);
  EXPECT_EQ(rx_sp, 0);
  EXPECT_EQ(rx_ep, 0);
  EXPECT_EQ(Bytes(Queue, Queue + 6), Bytes(6, 0));
  const Bytes frames(CMD_AC_JACK_READ, CMD_AC_JACK_READ + 12);
  Bytes expected = kAcInRequest;
  expected.insert(expected.end(), kPowerOffRequest.begin(), kPowerOffRequest.end());
  EXPECT_EQ(frames, expected);
}

class PhWindow : public testing::Test {
 protected:
  PhWindow() { reset_ph(); }
  ~PhWindow() override { reset_ph(); }
};

// Bytes pushed into a fresh window, then the check and, when it passes, the
// take-over, as a query does them.
struct StreamCase {
  const char* name;
  Bytes bytes;
  int check;
  int caught;
  int ac_in;
  int power_off;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class PhStream : public PhWindow, public testing::WithParamInterface<StreamCase> {};

TEST_P(PhStream, CheckAndTakeOver) {
  const StreamCase& c = GetParam();
  push(c.bytes);
  ASSERT_EQ(PHProtocolCheck(), c.check);
  if (c.check) {
    EXPECT_EQ(PHProtocolCatch(), c.caught);
  }
  EXPECT_EQ(AcInFlag, c.ac_in);
  EXPECT_EQ(PowerOffFlag, c.power_off);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PhStream,
    testing::Values(
        StreamCase{"AcNotIn", {0x55, 0xC0, 0x00, 0x03, 0xC3, 0xFE}, 1, 1, 0, -1},
        StreamCase{"AcInData0", {0x55, 0xC0, 0x00, 0x00, 0xC0, 0xFE}, 1, 1, 1, -1},
        StreamCase{"AcInData1", {0x55, 0xC0, 0x00, 0x01, 0xC1, 0xFE}, 1, 1, 1, -1},
        StreamCase{"AcInDataFF", {0x55, 0xC0, 0x00, 0xFF, 0xBF, 0xFE}, 1, 1, 1, -1},
        StreamCase{"PowerOff", {0x55, 0xE0, 0x00, 0x01, 0xE1, 0xFE}, 1, 1, -1, 1},
        StreamCase{"PowerOnData0", {0x55, 0xE0, 0x00, 0x00, 0xE0, 0xFE}, 1, 1, -1, 0},
        StreamCase{"PowerOnData2", {0x55, 0xE0, 0x00, 0x02, 0xE2, 0xFE}, 1, 1, -1, 0},
        StreamCase{"PowerOnData3", {0x55, 0xE0, 0x00, 0x03, 0xE3, 0xFE}, 1, 1, -1, 0},
        // Data 1 only enters the checksum.
        StreamCase{"Data1InChecksumOnly", {0x55, 0xC0, 0x10, 0x03, 0xD3, 0xFE}, 1, 1, 0, -1},
        StreamCase{"Data1CannotTurnPowerOff", {0x55, 0xE0, 0x01, 0x00, 0xE1, 0xFE}, 1, 1, -1, 0},
        // The checksum wraps modulo 256.
        StreamCase{"ChecksumWraps", {0x55, 0xE0, 0x10, 0x30, 0x20, 0xFE}, 1, 1, -1, 0},
        StreamCase{"ChecksumWrapsToZero", {0x55, 0xE0, 0x1F, 0x01, 0x00, 0xFE}, 1, 1, -1, 1},
        StreamCase{"ChecksumNotWrappedIsWrong", {0x55, 0xE0, 0x10, 0x30, 0xFF, 0xFE}, 1, 0, -1, -1},
        StreamCase{"ChecksumOneOff", {0x55, 0xC0, 0x00, 0x03, 0xC4, 0xFE}, 1, 0, -1, -1},
        StreamCase{"UnknownCommand", {0x55, 0xA0, 0x00, 0x00, 0xA0, 0xFE}, 1, 0, -1, -1},
        StreamCase{"WrongStartMarker", {0x54, 0xC0, 0x00, 0x03, 0xC3, 0xFE}, 0, 0, -1, -1},
        StreamCase{"WrongEndMarker", {0x55, 0xC0, 0x00, 0x03, 0xC3, 0xFD}, 0, 0, -1, -1},
        // Noise ahead of a frame is shifted out, markers in it included.
        StreamCase{"NoiseThenFrame", {0xAA, 0x55, 0xFE, 0x55, 0x13, 0x55, 0xC0, 0x00, 0x03, 0xC3, 0xFE}, 1, 1, 0, -1},
        // One byte after the end marker and the frame is gone.
        StreamCase{"FrameThenOneByte", {0x55, 0xC0, 0x00, 0x03, 0xC3, 0xFE, 0x00}, 0, 0, -1, -1},
        // Five bytes: the oldest slot still holds its zero.
        StreamCase{"FiveBytesOfAFrame", {0xC0, 0x00, 0x03, 0xC3, 0xFE}, 0, 0, -1, -1}),
    [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// The write index runs 1..6 and the oldest byte sits where the next one goes.
TEST_F(PhWindow, IndicesFollowEveryPush) {
  const struct {
    int pushes;
    int rx_sp;
    int rx_ep;
  } cases[] = {{1, 1, 1}, {5, 5, 5}, {6, 0, 6}, {7, 1, 1}, {12, 0, 6}, {13, 1, 1}};
  for (const auto& c : cases) {
    reset_ph();
    for (int i = 0; i < c.pushes; ++i) PHProtocolQ(uint8_t(0x10 + i));
    EXPECT_EQ(rx_sp, c.rx_sp) << c.pushes << " pushes";
    EXPECT_EQ(rx_ep, c.rx_ep) << c.pushes << " pushes";
    Bytes last;
    for (int i = std::max(0, c.pushes - 6); i < c.pushes; ++i) last.push_back(uint8_t(0x10 + i));
    last.insert(last.begin(), size_t(6 - int(last.size())), 0);
    EXPECT_EQ(window(), last) << c.pushes << " pushes";
  }
}

// The window after noise holds exactly the last six bytes, wherever in the
// ring they ended up.
TEST_F(PhWindow, AfterNoiseTheAnswerIsFoundAtAnyRingPosition) {
  for (int noise = 0; noise < 12; ++noise) {
    reset_ph();
    for (int i = 0; i < noise; ++i) PHProtocolQ(i % 2 ? 0x55 : 0xFE);
    push({0x55, 0xE0, 0x00, 0x01, 0xE1, 0xFE});
    EXPECT_EQ(window(), Bytes({0x55, 0xE0, 0x00, 0x01, 0xE1, 0xFE})) << noise << " bytes of noise";
    ASSERT_EQ(PHProtocolCheck(), 1) << noise << " bytes of noise";
    EXPECT_EQ(PHProtocolCatch(), 1);
    EXPECT_EQ(PowerOffFlag, 1);
  }
}

// The indices are exported and a caller may write anything into them: no
// value makes the window touch memory outside itself, and six pushes bring
// it back to holding the last six bytes.
TEST_F(PhWindow, ForeignIndicesStayInsideTheWindow) {
  const struct {
    int rx_sp, rx_ep;
  } cases[] = {{3, 0}, {-1, -1}, {7, 13}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}, {-6, 6}};
  for (const auto& c : cases) {
    reset_ph();
    rx_sp = c.rx_sp;
    rx_ep = c.rx_ep;
    EXPECT_EQ(PHProtocolCheck(), 0);
    push({0x55, 0xC0, 0x00, 0x03, 0xC3, 0xFE});
    EXPECT_GE(rx_sp, 0);
    EXPECT_LE(rx_sp, 5);
    EXPECT_EQ(rx_sp, rx_ep % 6) << c.rx_sp << ", " << c.rx_ep;
    ASSERT_EQ(PHProtocolCheck(), 1) << c.rx_sp << ", " << c.rx_ep;
    EXPECT_EQ(PHProtocolCatch(), 1);
    EXPECT_EQ(AcInFlag, 0);
  }
}

// ---- On the board -------------------------------------------------------

class PhOnBoard : public testing::Test {
 protected:
  explicit PhOnBoard(const vboard::Options& o = {}) : sb{o} { reset_ph(); }
  ~PhOnBoard() override { reset_ph(); }

  struct Port {
    Bytes written;                            // every byte written, in order
    std::vector<std::vector<long>> attempts;  // per request written: each poll's result
    std::vector<long> drain;                  // the reads before the first request
    Bytes read;                               // every byte the attempts' polls took in
  };

  // What crossed /dev/ttyS1: read results are the byte (0..255), -1 for a
  // poll that yielded nothing, or -errno.
  Port port() const {
    Port p;
    for (const vboard::NodeOp& e : vboard::ops(sb.log)) {
      if (e.node != "/dev/ttyS1") continue;
      if (e.op == vboard::Op::kWrite) {
        p.written.insert(p.written.end(), e.bytes.begin(), e.bytes.end());
        p.attempts.emplace_back();
      } else if (e.op == vboard::Op::kRead) {
        const long r = e.result == 1 ? long(e.bytes.at(0)) : e.result == 0 ? -1 : e.result;
        (p.attempts.empty() ? p.drain : p.attempts.back()).push_back(r);
        if (e.result == 1 && !p.attempts.empty()) p.read.push_back(e.bytes.at(0));
      }
    }
    return p;
  }

  void open_port() {
    ASSERT_EQ(PHInit(), 0);
    sb.log.clear();
  }

  Sleeps sleeps() const {
    Sleeps out;
    for (const auto& s : sb.log.stamped<vboard::Sleep>()) out.emplace_back(s.at_ns, s.what.ns);
    return out;
  }

  // The pacing of a query, from what the port and the clock saw: each
  // request is followed at once by a flush of the input, then a 10 ms
  // sleep, then polls each followed by a 1 ms sleep, except the poll that
  // took in the awaited answer. Nothing else sleeps, and time spent in a
  // read (the port's latency) never shortens a sleep.
  void expect_paced(bool answered, int64_t read_ns = 0) const {
    std::vector<vboard::Stamped<vboard::NodeOp>> port;
    for (auto& e : sb.log.stamped<vboard::NodeOp>())
      if (e.what.node == "/dev/ttyS1") port.push_back(std::move(e));
    Sleeps want;
    int attempts = 0;
    for (size_t i = 0; i < port.size(); ++i) {
      if (port[i].what.op != vboard::Op::kWrite) continue;
      ++attempts;
      const int64_t sent = port[i].at_ns;
      ASSERT_LT(i + 1, port.size());
      const vboard::NodeOp& flush = port[i + 1].what;
      EXPECT_EQ(flush.op, vboard::Op::kTcflush) << "attempt " << attempts;
      EXPECT_EQ(flush.arg, unsigned(TCIFLUSH)) << "attempt " << attempts;
      EXPECT_EQ(flush.result, 0);
      EXPECT_EQ(port[i + 1].at_ns, sent);
      want.emplace_back(sent, 10 * kMs);
      size_t j = i + 2;
      for (int64_t poll = 0, at = sent + 10 * kMs; j < port.size() && port[j].what.op == vboard::Op::kRead; ++j, ++poll) {
        EXPECT_EQ(port[j].at_ns, at) << "attempt " << attempts << ", poll " << poll;
        want.emplace_back(at + read_ns, kMs);
        at += read_ns + kMs;
      }
      i = j - 1;
    }
    if (answered && !want.empty()) want.pop_back();
    EXPECT_EQ(sleeps(), want);
  }

  vboard::Machine sb;
  vboard::Install install{sb};
};

Bytes repeat(const Bytes& frame, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST_F(PhOnBoard, InitOpensTheNodeReadWriteWithoutControllingIt) {
  ASSERT_EQ(PHInit(), 0);
  EXPECT_GE(ttyS1, 0);
  ASSERT_FALSE(vboard::ops(sb.log).empty());
  const vboard::NodeOp open = vboard::ops(sb.log).front();
  EXPECT_EQ(open.node, "/dev/ttyS1");
  EXPECT_EQ(open.op, vboard::Op::kOpen);
  EXPECT_EQ(open.flags, O_RDWR | O_NOCTTY);
#if defined(__mips__)
  EXPECT_EQ(open.flags, 0x802);
#endif
  EXPECT_EQ(PHClose(), 0);
}

TEST_F(PhOnBoard, InitFailsWhenThePortIsMissing) {
  sb.nodes.inject(vboard::Fault::missing("/dev/ttyS1"));
  EXPECT_EQ(PHInit(), -1);
  EXPECT_EQ(ttyS1, -1);
  int state = kUntouched;
  EXPECT_EQ(PHGetJackStatus(&state), -1);
  EXPECT_EQ(state, kUntouched);
}

// Settings as the boot left them, far from what the library wants, so that
// anything inherited shows.
termios boot_settings() {
  termios t{};
  t.c_iflag = ICRNL | IXON | BRKINT | INPCK;
  t.c_oflag = OPOST | ONLCR;
  // A pseudo-terminal is always 8N1 and always receives.
  t.c_cflag = B115200 | CS8 | CREAD | HUPCL;
  t.c_lflag = ICANON | ISIG | IEXTEN;
  t.c_cc[VINTR] = 3;
  t.c_cc[VEOF] = 4;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  return t;
}

void expect_same(const termios& a, const termios& b, const char* what) {
  EXPECT_EQ(a.c_iflag, b.c_iflag) << what;
  EXPECT_EQ(a.c_oflag, b.c_oflag) << what;
  EXPECT_EQ(a.c_cflag, b.c_cflag) << what;
  EXPECT_EQ(a.c_lflag, b.c_lflag) << what;
  EXPECT_EQ(a.c_line, b.c_line) << what;
  for (int i : {VINTR, VQUIT, VERASE, VKILL, VEOF, VTIME, VMIN, VSTART, VSTOP, VSUSP})
    EXPECT_EQ(a.c_cc[i], b.c_cc[i]) << what << ", control character " << i;
}

TEST_F(PhOnBoard, InitAppliesRaw9600WithNothingInheritedAndCloseRestores) {
  sb.mcu->set_settings(boot_settings());
  const termios found = sb.mcu->settings();
  ASSERT_EQ(found.c_cflag, boot_settings().c_cflag);

  ASSERT_EQ(PHInit(), 0);
  const termios applied = sb.mcu->settings();
  EXPECT_EQ(applied.c_iflag, tcflag_t(IGNPAR));
  EXPECT_EQ(applied.c_iflag, 4u);
  EXPECT_EQ(applied.c_oflag, 0u);
  EXPECT_EQ(applied.c_cflag, tcflag_t(B9600 | CS8 | CREAD | CLOCAL));
  EXPECT_EQ(applied.c_cflag, 0x8BDu);
  EXPECT_EQ(applied.c_lflag, 0u);
  EXPECT_EQ(applied.c_line, 0);
  for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(applied.c_cc[i], 0) << "control character " << i;
  expect_same(oldio, found, "oldio holds the settings found");
  expect_same(newio, applied, "newio holds the settings applied");

  ASSERT_EQ(PHClose(), 0);
  expect_same(sb.mcu->settings(), found, "after PHClose");
}

// Every operation on a port that is not open: never opened, closed, and
// closed twice. Nothing reaches the device and no pointer is written.
TEST_F(PhOnBoard, ClosedPortRefusesEverything) {
  const struct {
    const char* name;
    int (*run)(int*);
  } ops[] = {
      {"PHGetJackStatus", [](int* s) { return PHGetJackStatus(s); }},
      {"PHGetPowerStatus", [](int* s) { return PHGetPowerStatus(s); }},
      {"PHClose", [](int*) { return PHClose(); }},
  };
  for (const char* when : {"never opened", "closed", "closed twice"}) {
    if (std::string(when) == "closed") {
      ASSERT_EQ(PHInit(), 0);
      ASSERT_EQ(PHClose(), 0);
    }
    if (std::string(when) == "closed twice") {
      EXPECT_EQ(PHClose(), -1);
    }
    EXPECT_EQ(ttyS1, -1);
    sb.log.clear();
    for (const auto& op : ops) {
      int state = kUntouched;
      EXPECT_EQ(op.run(&state), -1) << op.name << ", " << when;
      EXPECT_EQ(state, kUntouched) << op.name << ", " << when;
    }
    EXPECT_TRUE(vboard::ops(sb.log).empty()) << when;
  }
}

TEST_F(PhOnBoard, AnsweredQueriesReportTheStatesAsTheyChange) {
  open_port();
  const struct { bool ac_in, power_off; } states[] = {{true, false}, {false, true}, {false, false}, {true, true}};
  for (const auto& s : states) {
    sb.mcu->set_ac_in(s.ac_in);
    sb.mcu->set_power_off(s.power_off);
    // One request each, and each ended at the answer's end marker.
    sb.log.clear();
    int ac = kUntouched;
    ASSERT_EQ(PHGetJackStatus(&ac), 0);
    EXPECT_EQ(ac, s.ac_in ? 1 : 0);
    EXPECT_EQ(AcInFlag, ac);
    Port p = port();
    EXPECT_EQ(p.written, kAcInRequest);
    EXPECT_EQ(p.attempts.at(0).back(), 0xFE);

    sb.log.clear();
    int off = kUntouched;
    ASSERT_EQ(PHGetPowerStatus(&off), 0);
    EXPECT_EQ(off, s.power_off ? 1 : 0);
    EXPECT_EQ(PowerOffFlag, off);
    p = port();
    EXPECT_EQ(p.written, kPowerOffRequest);
    EXPECT_EQ(p.attempts.at(0).back(), 0xFE);
  }
  EXPECT_EQ(PHClose(), 0);
}

// Answers that arrive late, after noise, in pieces, or after the other
// command's answer: each is found, in the first attempt, the moment its last
// byte is taken in.
struct AnswerCase {
  const char* name;
  vboard::McuReplies replies;
  bool waited;  // empty polls came before its first byte
  bool split;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class PhAnswer : public PhOnBoard, public testing::WithParamInterface<AnswerCase> {};

vboard::McuReplies replies(std::vector<uint8_t> before = {}, milliseconds delay = milliseconds(0),
                           milliseconds gap = milliseconds(0), bool other_first = false) {
  vboard::McuReplies r;
  r.before = std::move(before);
  r.delay = delay;
  r.gap = gap;
  r.other_first = other_first;
  return r;
}

TEST_P(PhAnswer, IsFoundAtItsLastByte) {
  const AnswerCase& c = GetParam();
  open_port();
  sb.mcu->set_ac_in(false);
  sb.mcu->set_power_off(true);
  sb.mcu->set_replies(c.replies);
  int ac = kUntouched;
  ASSERT_EQ(PHGetJackStatus(&ac), 0);
  EXPECT_EQ(ac, 0);
  // Only what came ahead of the answer can have set the other state.
  EXPECT_EQ(PowerOffFlag, c.replies.other_first ? 1 : -1);

  const Port p = port();
  ASSERT_EQ(p.attempts.size(), 1u);
  const std::vector<long>& polls = p.attempts[0];
  Bytes expected_read = c.replies.before;
  if (c.replies.other_first) expected_read.insert(expected_read.end(), {0x55, 0xE0, 0x00, 0x01, 0xE1, 0xFE});
  expected_read.insert(expected_read.end(), {0x55, 0xC0, 0x00, 0x03, 0xC3, 0xFE});
  EXPECT_EQ(p.read, expected_read);
  EXPECT_EQ(polls.back(), 0xFE) << "the query went on polling after the answer";
  const auto first_byte = std::find_if(polls.begin(), polls.end(), [](long r) { return r >= 0; });
  if (c.waited) {
    EXPECT_GT(first_byte - polls.begin(), 0);
  }
  // Empty polls between the answer's first and last byte.
  if (c.split) {
    EXPECT_GT(std::count(first_byte, polls.end(), -1), 0);
  }
  expect_paced(true);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PhAnswer,
    testing::Values(AnswerCase{"Prompt", replies(), false, false},
                    AnswerCase{"Noise", replies({0xAA, 0x55, 0x13, 0xFE, 0x55, 0x00, 0xFE}), false, false},
                    // The first byte comes some 27 ms after the pause.
                    AnswerCase{"Delayed30ms", replies({}, milliseconds(30)), true, false},
                    AnswerCase{"SplitAcrossPolls", replies({}, milliseconds(0), milliseconds(5)), false, true},
                    AnswerCase{"OtherCommandFirst", replies({}, milliseconds(0), milliseconds(0), true), false, false}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// Answers that never complete the awaited frame: the request goes out six
// times, each attempt ending after 100 empty polls in a row, and the query
// fails with the awaited state at -1 and the pointer untouched.
struct FailCase {
  const char* name;
  vboard::McuReplies replies;
  int power_off_after;  // the other state: set only by a valid frame of its own
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class PhNoAnswer : public PhOnBoard, public testing::WithParamInterface<FailCase> {};

vboard::McuReplies faulty(vboard::McuReplies::Fault f) {
  vboard::McuReplies r;
  r.fault = f;
  return r;
}

vboard::McuReplies silent(bool other_first = false) {
  vboard::McuReplies r;
  r.silent = true;
  r.other_first = other_first;
  return r;
}

TEST_P(PhNoAnswer, SixRequestsThenFailure) {
  const FailCase& c = GetParam();
  open_port();
  sb.mcu->set_power_off(true);
  sb.mcu->set_replies(c.replies);
  AcInFlag = 1;
  int ac = kUntouched;
  EXPECT_EQ(PHGetJackStatus(&ac), -1);
  EXPECT_EQ(ac, kUntouched);
  EXPECT_EQ(AcInFlag, -1);
  EXPECT_EQ(PowerOffFlag, c.power_off_after);

  const Port p = port();
  EXPECT_EQ(p.written, repeat(kAcInRequest, 6));
  ASSERT_EQ(p.attempts.size(), 6u);
  for (const std::vector<long>& polls : p.attempts) {
    ASSERT_GE(polls.size(), 100u);
    // The last hundred polls were empty, and no earlier run of a hundred was.
    EXPECT_EQ(std::count(polls.end() - 100, polls.end(), -1), 100);
    int run = 0;
    for (auto it = polls.begin(); it != polls.end() - 100; ++it) {
      run = *it == -1 ? run + 1 : 0;
      EXPECT_LT(run, 100);
    }
  }
  expect_paced(false);
}

INSTANTIATE_TEST_SUITE_P(Replies, PhNoAnswer,
                         testing::Values(FailCase{"Silence", silent(), -1},
                                         FailCase{"WrongChecksum", faulty(vboard::McuReplies::Fault::kChecksum), -1},
                                         FailCase{"WrongStartMarker", faulty(vboard::McuReplies::Fault::kStartMarker),
                                                  -1},
                                         FailCase{"WrongEndMarker", faulty(vboard::McuReplies::Fault::kEndMarker), -1},
                                         FailCase{"UnknownCommand", faulty(vboard::McuReplies::Fault::kCommand), -1},
                                         // The other command's answer is taken over, and the wait goes on.
                                         FailCase{"OnlyTheOtherCommand", silent(true), 1}),
                         [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(PhOnBoard, NobodyAnsweringMeansSixRequestsOfExactlyAHundredPolls) {
  open_port();
  sb.mcu->set_replies(silent());
  int off = kUntouched;
  EXPECT_EQ(PHGetPowerStatus(&off), -1);
  EXPECT_EQ(off, kUntouched);
  EXPECT_EQ(PowerOffFlag, -1);
  const Port p = port();
  EXPECT_EQ(p.drain, std::vector<long>{-1});
  EXPECT_EQ(p.written, repeat(kPowerOffRequest, 6));
  ASSERT_EQ(p.attempts.size(), 6u);
  for (const auto& polls : p.attempts) EXPECT_EQ(polls, std::vector<long>(100, -1));
  // 0.66 s by design: six times a 10 ms pause and a hundred 1 ms sleeps.
  expect_paced(false);
  EXPECT_EQ(sleeps().size(), 6u * 101u);
  EXPECT_EQ(sb.clock.now(), 660 * kMs);
}

// The board in device timing, set as `--timing device` sets it.
vboard::Options device_timing() {
  vboard::Options o;
  std::string error;
  const vboard::OptionRow* row = vboard::find_option("--timing");
  if (!row || !vboard::set_option(*row, "--timing", "device", &o, &error)) ADD_FAILURE() << "--timing: " << error;
  return o;
}

class PhOnDevice : public PhOnBoard {
 protected:
  PhOnDevice() : PhOnBoard(device_timing()) {}
};

// On the device every sleep ends on a 10 ms tick: the 10 ms pause after a
// request (sent on a tick) takes two, and so does every 1 ms poll's sleep.
// The query asks for the same sleeps and reads the same bytes; it only
// takes longer: an answer is taken in at the sixth poll, 120 ms after the
// request, and silence costs six times 2.02 s.
TEST_F(PhOnDevice, AQueryAsksTheSameAndTakesTheDevicesTime) {
  ASSERT_EQ(sb.clock.timing(), vboard::Clock::Timing::kDevice);
  struct Case {
    const char* name;
    bool answered;
    size_t attempts, polls;
    int64_t takes;
  } cases[] = {
      {"answered", true, 1, 6, 120 * kMs},
      {"silent", false, 6, 100, 6 * (20 * kMs + 100 * 20 * kMs)},
  };
  open_port();
  sb.mcu->set_ac_in(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sb.mcu->set_replies(c.answered ? vboard::McuReplies{} : silent());
    sb.clock.sleep(0);  // the request goes out on a tick
    sb.log.clear();
    const int64_t start = sb.clock.now();
    int ac = kUntouched;
    EXPECT_EQ(PHGetJackStatus(&ac), c.answered ? 0 : -1);
    EXPECT_EQ(ac, c.answered ? 1 : kUntouched);
    const Port p = port();
    ASSERT_EQ(p.attempts.size(), c.attempts);
    for (const auto& polls : p.attempts) {
      EXPECT_EQ(polls.size(), c.polls);
    }
    if (c.answered) {
      EXPECT_EQ(p.attempts[0].back(), 0xFE);
    }
    // What the library asked for: the pause and the polls' sleeps, no more.
    Sleeps asked = sleeps();
    ASSERT_EQ(asked.size(), c.attempts * (c.polls + 1) - (c.answered ? 1 : 0));
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].second, i % (c.polls + 1) == 0 ? 10 * kMs : kMs) << "sleep " << i;
      EXPECT_EQ(asked[i].first % (10 * kMs), 0) << "sleep " << i << " started between ticks";
    }
    EXPECT_EQ(sb.clock.now() - start, c.takes);
  }
}

// Reads that take time, less than a poll's sleep and more: every sleep is
// still the whole millisecond, counted from the poll's end, and an
// unanswered query takes that much longer.
TEST_F(PhOnBoard, SlowReadsDoNotShortenTheSleeps) {
  open_port();
  sb.mcu->set_replies(silent());
  for (int64_t read_us : {300, 1500}) {
    SCOPED_TRACE(read_us);
    sb.mcu->set_read_latency(std::chrono::microseconds(read_us));
    sb.log.clear();
    const int64_t start = sb.clock.now();
    int off = kUntouched;
    EXPECT_EQ(PHGetPowerStatus(&off), -1);
    expect_paced(false, read_us * 1000);
    EXPECT_EQ(sleeps().size(), 6u * 101u);
    // The drain's one read, then six pauses and six hundred polls.
    EXPECT_EQ(sb.clock.now() - start, read_us * 1000 + 6 * (10 * kMs + 100 * (read_us * 1000 + kMs)));
  }
}

// An answer sent at once is on the line for 12.5 ms from the request on
// (12 bytes at 9600 baud 8N1); its first three bytes are waiting when the
// pause ends, and the polls take one byte a millisecond: the end marker
// comes in at the sixth poll, 15 ms after the request.
TEST_F(PhOnBoard, PromptAnswerEndsAtTheSixthPoll) {
  open_port();
  int ac = kUntouched;
  ASSERT_EQ(PHGetJackStatus(&ac), 0);
  const Port p = port();
  ASSERT_EQ(p.attempts.size(), 1u);
  EXPECT_EQ(p.attempts[0], std::vector<long>({0x55, 0xC0, 0x00, 0x00, 0xC0, 0xFE}));
  expect_paced(true);
  EXPECT_EQ(sleeps(), Sleeps({{0, 10 * kMs}, {10 * kMs, kMs}, {11 * kMs, kMs}, {12 * kMs, kMs}, {13 * kMs, kMs},
                              {14 * kMs, kMs}}));
  EXPECT_EQ(sb.log.stamped<vboard::NodeOp>().back().at_ns, 15 * kMs);
}

// A read that fails counts as one that yielded nothing: the drain stops at
// it, and every attempt ends after a hundred of them.
TEST_F(PhOnBoard, FailingReadsCountAsEmptyPolls) {
  open_port();
  sb.nodes.inject(vboard::Fault::failing("/dev/ttyS1", vboard::Op::kRead, EIO));
  int ac = kUntouched;
  EXPECT_EQ(PHGetJackStatus(&ac), -1);
  EXPECT_EQ(ac, kUntouched);
  const Port p = port();
  EXPECT_EQ(p.drain, std::vector<long>{-EIO});
  ASSERT_EQ(p.attempts.size(), 6u);
  for (const auto& polls : p.attempts) EXPECT_EQ(polls, std::vector<long>(100, -EIO));
}

// A frame left in the window by an earlier query cannot answer a later one:
// only a newly pushed byte completes a frame.
TEST_F(PhOnBoard, StaleWindowDoesNotAnswer) {
  open_port();
  int ac = kUntouched;
  ASSERT_EQ(PHGetJackStatus(&ac), 0);
  ASSERT_EQ(window(), Bytes({0x55, 0xC0, 0x00, 0x00, 0xC0, 0xFE}));
  sb.mcu->set_replies(silent());
  ac = kUntouched;
  EXPECT_EQ(PHGetJackStatus(&ac), -1);
  EXPECT_EQ(ac, kUntouched);
  EXPECT_EQ(AcInFlag, -1);
  EXPECT_EQ(window(), Bytes({0x55, 0xC0, 0x00, 0x00, 0xC0, 0xFE}));
}

// Settings under which bytes on the line are readable at once.
termios raw_boot_settings() {
  termios t = boot_settings();
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return t;
}

// Five bytes of an AC-not-in frame, sent and nothing more.
void leave_partial_frame(vboard::PowerMcu& mcu) {
  ASSERT_TRUE(mcu.start_stream({0x55, 0xC0, 0x00, 0x03, 0xC3}, std::chrono::hours(1), 5));
  mcu.stop_stream();
}

TEST_F(PhOnBoard, InitDiscardsWhatWasWaiting) {
  sb.mcu->set_settings(raw_boot_settings());
  leave_partial_frame(*sb.mcu);
  ASSERT_EQ(sb.mcu->pending(), 5u);
  ASSERT_EQ(PHInit(), 0);
  EXPECT_EQ(sb.mcu->pending(), 0u);
}

// Pending input is thrown away before the request without entering the
// window: were it kept, the stray end marker ahead of the answer would
// complete the stale AC-not-in frame.
TEST_F(PhOnBoard, PendingInputIsDrainedOutsideTheWindow) {
  open_port();
  leave_partial_frame(*sb.mcu);
  vboard::McuReplies r;
  r.before = {0xFE};
  sb.mcu->set_replies(r);
  int ac = kUntouched;
  ASSERT_EQ(PHGetJackStatus(&ac), 0);
  EXPECT_EQ(ac, 1);
  const Port p = port();
  EXPECT_EQ(p.drain, std::vector<long>({0x55, 0xC0, 0x00, 0x03, 0xC3, -1}));
  EXPECT_EQ(p.read, Bytes({0xFE, 0x55, 0xC0, 0x00, 0x00, 0xC0, 0xFE}));
}

// Input that keeps coming during the drain: a line faster than the reads.
// After more than two whole seconds the query gives up with the message,
// before any request.
TEST_F(PhOnBoard, EndlessInputTimesTheDrainOut) {
  const struct {
    const char* name;
    int (*run)(int*);
  } queries[] = {{"PHGetJackStatus", [](int* s) { return PHGetJackStatus(s); }},
                 {"PHGetPowerStatus", [](int* s) { return PHGetPowerStatus(s); }}};
  open_port();
  sb.mcu->set_read_latency(std::chrono::microseconds(2000));
  for (const auto& q : queries) {
    ASSERT_TRUE(sb.mcu->start_stream({0x55, 0x00}, vboard::PowerMcu::kByteTime, 16));
    sb.log.clear();
    int state = kUntouched;
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.run(&state), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(q.name) + " : Time Out!!\n");
    EXPECT_EQ(state, kUntouched);
    const Port p = port();
    EXPECT_TRUE(p.written.empty());
    EXPECT_TRUE(p.attempts.empty());
    EXPECT_TRUE(std::all_of(p.drain.begin(), p.drain.end(), [](long r) { return r >= 0; }));
    sb.mcu->stop_stream();
  }
}

// The drain's limit counts whole seconds of the wall clock, read after each
// byte. The query starts a quarter past a second (where the board's clock
// starts) and every read takes 2 ms: input that lasts 2.6 s ends within the
// second after next and the query goes on; input that lasts 2.8 s is cut at
// the first byte read in the third second after, 2.75 s on.
struct DrainCase {
  const char* name;
  size_t waiting;  // bytes in the port, 2 ms of reading each
  int result;
  const char* printed;
  int64_t drained_ns;  // the clock when the drain ended
};

void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << c.name;
}

class PhDrain : public PhOnBoard, public testing::WithParamInterface<DrainCase> {};

TEST_P(PhDrain, GivesUpAfterMoreThanTwoWholeSeconds) {
  const DrainCase& c = GetParam();
  ASSERT_EQ(vboard::Clock::kEpochNs % 1000000000, 250 * kMs);
  open_port();
  ASSERT_TRUE(sb.mcu->start_stream({0x00}, std::chrono::hours(1), c.waiting));
  sb.mcu->stop_stream();
  sb.mcu->set_read_latency(milliseconds(2));
  ASSERT_EQ(sb.clock.now(), 0);
  int state = kUntouched;
  testing::internal::CaptureStdout();
  EXPECT_EQ(PHGetJackStatus(&state), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(port().drain.size(), c.result == 0 ? c.waiting + 1 : c.drained_ns / (2 * kMs));
  // The first request goes out when the drain has ended.
  int64_t end = sb.clock.now();
  for (const auto& e : sb.log.stamped<vboard::NodeOp>())
    if (e.what.op == vboard::Op::kWrite) {
      end = e.at_ns;
      break;
    }
  EXPECT_EQ(end, c.drained_ns);
}

INSTANTIATE_TEST_SUITE_P(Input, PhDrain,
                         testing::Values(DrainCase{"For2_6s", 1300, 0, "", 2602 * kMs},
                                         DrainCase{"For2_8s", 1400, -1, "PHGetJackStatus : Time Out!!\n", 2750 * kMs}),
                         [](const testing::TestParamInfo<DrainCase>& i) { return std::string(i.param.name); });

// A line that never falls silent, as fast as the wire, without ever
// completing the awaited answer: the drain keeps up with it, and each
// attempt ends at its cap of 1000 polls, counted, not timed.
TEST_F(PhOnBoard, EndlessLineEndsEachAttemptAtTheCap) {
  open_port();
  ASSERT_TRUE(sb.mcu->start_stream({0x55, 0xC0, 0x00, 0x03, 0xC4, 0xFE}));
  int ac = kUntouched;
  EXPECT_EQ(PHGetJackStatus(&ac), -1);
  EXPECT_EQ(ac, kUntouched);
  const Port p = port();
  EXPECT_EQ(p.written, repeat(kAcInRequest, 6));
  ASSERT_EQ(p.attempts.size(), 6u);
  size_t longest = 0;
  for (const auto& polls : p.attempts) {
    EXPECT_LE(polls.size(), 1000u);
    longest = std::max(longest, polls.size());
  }
  EXPECT_EQ(longest, 1000u);
}

}  // namespace
