// The record's JSON lines: what the runner writes comes back as the same
// events, and a line that is not one of ours is refused.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vboard/event.h"

namespace {

using vboard::Event;
using vboard::NodeOp;
using vboard::Op;

constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();

std::vector<uint8_t> every_byte() {
  std::vector<uint8_t> out;
  for (int b = 0; b < 256; ++b) out.push_back(uint8_t(b));
  return out;
}

// A path or command the code under test gave need not be UTF-8: the
// record is still written, the stray byte replaced.
TEST(EventJson, BytesThatAreNotUtf8AreReplacedNotLost) {
  const Event e{1, vboard::Command{"touch /mnt/hd/\xff\xfe", 0}};
  std::string line;
  ASSERT_NO_THROW(line = vboard::to_json(e));
  Event back;
  ASSERT_TRUE(vboard::from_json(line, &back)) << line;
  EXPECT_EQ(std::get<vboard::Command>(back.what).line, "touch /mnt/hd/\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(EventJson, EveryKindComesBackAsItWent) {
  const Event events[] = {
      {0, vboard::op::open("/dev/ts", 04002, 3)},
      {1, vboard::op::open("/dev/fb0", 0, -ENOENT)},
      {15000000, vboard::op::read("/dev/ts", 8, 8, {0x00, 0xff, 0x80, 0x7f, 0, 0, 0, 1})},
      {2, vboard::op::read("/dev/panelio", 4096, -EAGAIN)},
      {3, vboard::op::write("/dev/ttyS1", 256, 256, every_byte())},
      // Every bit of a request, and the largest errno.
      {4, vboard::op::ioctl("/dev/fb0", 0xffffffffu, -4095, {0x2a, 0, 0, 0})},
      {5, vboard::op::close("/dev/panelio", -EBADF)},
      {6, NodeOp{"/dev/fb0", Op::kMmap, 3, 614400, {}, -ENOMEM}},
      {7, NodeOp{"/dev/ttyS1", Op::kTcflush, 0, 2, {}, 0}},
      {8, NodeOp{"(disk)", Op::kSync, 0, 0, {}, 0}},
      // Data a bounded record kept only the first bytes of.
      {8, NodeOp{"/dev/ts", Op::kWrite, 0, 65536, {0xa5, 0x5a}, -EINVAL, 65536}},
      // Past 32 bits of nanoseconds (4.3 s), and the end of time.
      {5000000000LL, vboard::Command{"echo \"a\\b\"\n\tdone", 256}},
      {kMaxNs, vboard::Command{"", -1}},
      {9, vboard::KernelMessage{"<3>panelio: key \xc3\xa9 stuck"}},
      {10, vboard::Misuse{"sleeping with interrupts masked"}},
      {11, vboard::Sleep{kMaxNs}},
      {12, vboard::Sleep{0}},
      {13, vboard::FaultHit{"/dev/ts", Op::kRead, 0}},
      {14, vboard::FaultHit{"/dev/fb0", Op::kIoctl, EIO}},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(vboard::format(e));
    const std::string line = vboard::to_json(e);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one event, one line: " << line;
    Event back;
    ASSERT_TRUE(vboard::from_json(line, &back)) << line;
    EXPECT_EQ(back.at_ns, e.at_ns);
    EXPECT_TRUE(back.what == e.what) << "came back as " << vboard::format(back) << "\nfrom " << line;
  }
}

TEST(EventJson, MalformedLinesAreRefused) {
  const char* lines[] = {
      "",
      "not json",
      R"({"t":0,"kind":"sleep","ns":5)",
      R"([0,"sleep",5])",
      R"({"t":0,"kind":"nap","ns":5})",
      R"({"t":0,"ns":5})",
      R"({"kind":"sleep","ns":5})",
      R"({"t":0,"kind":"sleep"})",
      R"({"t":"0","kind":"sleep","ns":5})",
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"frob","flags":0,"arg":8,"bytes":[],"result":0})",
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"read","flags":0,"arg":8,"result":0})",
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"read","flags":0,"arg":8,"bytes":"01","result":0})",
      R"({"t":0,"kind":"op","op":"read","flags":0,"arg":8,"bytes":[],"result":0})",
      R"({"t":0,"kind":"command","line":"sync"})",
      R"({"t":0,"kind":"kernel"})",
      R"({"t":0,"kind":"misuse"})",
      R"({"t":0,"kind":"fault","node":"/dev/ts","op":"frob","err":5})",
      R"({"t":0,"kind":"fault","node":"/dev/ts","op":"read"})",
      // Values that would wrap or be cut to fit their field.
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"read","flags":0,"arg":8,"bytes":[300],"result":0})",
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"read","flags":0,"arg":-1,"bytes":[],"result":0})",
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"read","flags":0,"arg":4294967296,"bytes":[],"result":0})",
      R"({"t":0,"kind":"op","node":"/dev/ts","op":"read","flags":0,"arg":8,"bytes":[1.5],"result":0})",
      R"({"t":-1.5,"kind":"sleep","ns":5})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Event e{42, vboard::Sleep{7}};
    EXPECT_FALSE(vboard::from_json(line, &e));
    EXPECT_EQ(e.at_ns, 42) << "left untouched";
    EXPECT_TRUE(e.what == vboard::What{vboard::Sleep{7}}) << vboard::format(e);
  }
}

}  // namespace

// A log that keeps the newest events numbers them from the first ever
// added, so a reader going on from where it stopped neither repeats one
// nor misses one that is still held.
TEST(EventLogLimit, KeepsTheNewestAndNumbersFromTheFirst) {
  vboard::EventLog log;
  log.set_limit(3);
  for (int i = 0; i < 5; ++i) log.add(i, vboard::Sleep{i});
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.total(), 5u);
  const auto ns = [](const std::vector<Event>& es) {
    std::vector<int64_t> out;
    for (const Event& e : es) out.push_back(std::get<vboard::Sleep>(e.what).ns);
    return out;
  };
  EXPECT_EQ(ns(log.events()), (std::vector<int64_t>{2, 3, 4}));
  struct Case {
    size_t from, max;
    size_t first;
    std::vector<int64_t> got;
  };
  for (const Case& c : {Case{0, 10, 2, {2, 3, 4}},  // gone: from the oldest held
                        Case{3, 1, 3, {3}}, Case{4, 10, 4, {4}}, Case{5, 10, 5, {}}, Case{9, 10, 5, {}}}) {
    size_t first = 99;
    EXPECT_EQ(ns(log.since(c.from, c.max, &first)), c.got) << c.from;
    EXPECT_EQ(first, c.first) << c.from;
  }
  log.clear();
  log.add(9, vboard::Sleep{9});
  EXPECT_EQ(log.total(), 6u) << "a clear does not reuse numbers";
  size_t first = 0;
  EXPECT_EQ(ns(log.since(5, 10, &first)), (std::vector<int64_t>{9}));
  EXPECT_EQ(first, 5u);
}

// What a record that stays on holds is bounded by bytes, not only by
// count: each refused 64 KiB write keeps its first bytes and its length,
// and the record drops its oldest events to stay under its cap.
TEST(EventLogLimit, LargeDataKeepsItsFirstBytesAndTheRecordItsByteCap) {
  vboard::EventLog log;
  constexpr size_t kCap = 256 * 1024;
  constexpr int kWrites = 2000;
  log.set_limit(100000, kCap);
  std::vector<uint8_t> data(64 * 1024, 0xa5);
  for (int i = 0; i < kWrites; ++i) {
    data[0] = uint8_t(i);
    log.add(i, vboard::op::write("/dev/ts", uint32_t(data.size()), -EINVAL, data));
  }
  log.add(kWrites, vboard::op::write("/dev/ts", 3, -EINVAL, {1, 2, 3}));

  EXPECT_LE(log.bytes(), kCap);
  EXPECT_EQ(log.total(), size_t(kWrites) + 1);
  const std::vector<Event> held = log.events();
  // Each costs its first bytes, not its 64 KiB: hundreds fit.
  ASSERT_GE(held.size() * 1024, kCap);
  ASSERT_LT(held.size(), size_t(kWrites)) << "the oldest went";
  for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i].at_ns, int64_t(kWrites + 1 - held.size() + i));

  const NodeOp& big = std::get<NodeOp>(held[held.size() - 2].what);
  EXPECT_EQ(big.arg, 65536u);
  EXPECT_EQ(big.length, 65536u);
  ASSERT_EQ(big.bytes.size(), vboard::EventLog::kKeptPayload);
  EXPECT_EQ(big.bytes[0], uint8_t(kWrites - 1));
  EXPECT_EQ(big.bytes[1], 0xa5);
  const std::string text = vboard::format(big);
  EXPECT_EQ(text.substr(text.size() - 30), "a5 a5 ... (65536 bytes)] = -22") << text;
  // Short data stays whole, printed as it always was.
  EXPECT_EQ(vboard::format(held.back().what), "/dev/ts write 3 [01 02 03] = -22");
}
