// The one fault type: the uses it hits, and the option strings that parse
// into it.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vboard/fault.h"

namespace {

using vboard::Fault;
using vboard::Op;

// Which of the first uses a fault hits, "1" for a hit.
std::string hit_pattern(Fault f, int uses) {
  std::string out;
  // Each call to hits() counts as one use, so the loop's order gives the string its order:
  // character i is use i + 1. f is a copy, which leaves the caller's fault with its count
  // untouched.
  for (int i = 0; i < uses; ++i) out += f.hits() ? '1' : '0';
  return out;
}

// Uses count from 1, and times 0 means no end. With first 2 and times 3 the fault hits uses 2, 3
// and 4; with first 3 and times 0 it hits the third and every later one.
Fault counted(unsigned first, unsigned times) {
  Fault f = Fault::failing("/dev/x", Op::kRead);
  f.first = first;
  f.times = times;
  return f;
}

TEST(FaultHits, FromTheFirstUseForSoManyTimes) {
  const struct {
    const char* name;
    Fault fault;
    std::string hits;
  } cases[] = {
      {"every use", counted(1, 0), "11111111"},
      {"from the 3rd on", counted(3, 0), "00111111"},
      {"the 1st only", counted(1, 1), "10000000"},
      {"the 4th only", counted(4, 1), "00010000"},
      {"the 2nd to the 4th", counted(2, 3), "01110000"},
      {"ioctl, every use", Fault::ioctl("/dev/x", 0x4602), "11111111"},
      {"ioctl, the 3rd only", Fault::ioctl("/dev/x", 0x4602, 3), "00100000"},
  };
  // The 8 must equal the length of the strings in the table, or every row fails.
  for (const auto& c : cases) EXPECT_EQ(hit_pattern(c.fault, 8), c.hits) << c.name;
}

// A Fault written out field by field, so the table below shows what each
// item means rather than which builder makes it.
Fault fault(const char* node, Op op, int err, uint32_t request = 0, unsigned first = 1, unsigned times = 0,
            size_t cut = 0) {
  Fault f;
  f.node = node;
  f.op = op;
  f.err = err;
  f.request = request;
  f.first = first;
  f.times = times;
  f.cut = cut;
  return f;
}

// Both parse tests compare faults through this text, so a field left out here would go unchecked
// by them. A new field of Fault belongs here and in fault().
std::string describe(const Fault& f) {
  return f.node + ' ' + vboard::name(f.op) + " errno " + std::to_string(f.err) + " request " +
         std::to_string(f.request) + " uses " + std::to_string(f.first) + '+' + std::to_string(f.times) + " cut " +
         std::to_string(f.cut);
}

// Every fault starts its own line, so an empty list gives empty text and lists of different
// lengths never compare equal.
std::string describe(const std::vector<Fault>& faults) {
  std::string out;
  for (const Fault& f : faults) out += "\n  " + describe(f);
  return out;
}

// Order counts: the same faults in another order are not the same list.
bool same(const std::vector<Fault>& a, const std::vector<Fault>& b) { return describe(a) == describe(b); }

TEST(ParseFaults, EachItemMakesItsFault) {
  // An ioctl item's last number picks the one use to fail: 3 becomes first 3, times 1, while 0 or
  // nothing leaves the defaults, every use.
  const struct {
    const char* list;
    std::vector<Fault> faults;
  } cases[] = {
      {"", {}},
      {";;", {}},
      {"missing=/dev/fb0", {fault("/dev/fb0", Op::kOpen, ENOENT)}},
      {"ioctl=/dev/fb0:0x4602", {fault("/dev/fb0", Op::kIoctl, EIO, 0x4602)}},
      {"ioctl=/dev/fb0:0x4602:0", {fault("/dev/fb0", Op::kIoctl, EIO, 0x4602)}},
      {"ioctl=/dev/fb0:0x4602:3", {fault("/dev/fb0", Op::kIoctl, EIO, 0x4602, 3, 1)}},
      {"ioctl=/dev/x:0xffffffff", {fault("/dev/x", Op::kIoctl, EIO, 0xffffffffu)}},
      {"ioctl=/dev/x:17", {fault("/dev/x", Op::kIoctl, EIO, 17)}},
      {"mmap=/dev/fb0", {fault("/dev/fb0", Op::kMmap, ENOMEM)}},
      {"short=/dev/ts:8", {fault("/dev/ts", Op::kRead, 0, 0, 1, 0, 8)}},
      {"shortwrite=/dev/panelio:0", {fault("/dev/panelio", Op::kWrite, 0, 0, 1, 0, 0)}},
      {"close=/dev/panelio", {fault("/dev/panelio", Op::kClose, EIO)}},
      {"read=/dev/i2cdrv", {fault("/dev/i2cdrv", Op::kRead, EIO)}},
      {"read=/dev/i2cdrv:11", {fault("/dev/i2cdrv", Op::kRead, EAGAIN)}},
      {"missing=/dev/a;short=/dev/b:4;", {fault("/dev/a", Op::kOpen, ENOENT), fault("/dev/b", Op::kRead, 0, 0, 1, 0, 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // A fresh list for each row, so faults from one row cannot show up in the next.
    std::vector<Fault> got;
    // A refused list ends the test here, since comparing its faults would say nothing; a mismatch
    // below lets the remaining rows run.
    ASSERT_TRUE(vboard::parse_faults(c.list, &got));
    EXPECT_TRUE(same(got, c.faults)) << "got:" << describe(got) << "\nwanted:" << describe(c.faults);
  }
}

// One bad item refuses the whole list; what was there before stays as it was.
TEST(ParseFaults, MalformedListsAreRefusedWhole) {
  // 0x100000000 is one more than 32 bits hold. The last two lists put a good item before the bad
  // one, to catch a parser that stores items as it goes.
  const char* lists[] = {
      "missing",
      "missing=",
      "=/dev/x",
      "missing=/dev/x:",
      "missing=/dev/x:1",
      "bogus=/dev/x",
      "mmap=",
      "ioctl=/dev/x",
      "ioctl=/dev/x:",
      "ioctl=/dev/x:zz",
      "ioctl=/dev/x:0x4602zz",
      "ioctl=/dev/x:0x100000000",
      "ioctl=/dev/x:-1",
      "ioctl=/dev/x:0x4602:zz",
      "ioctl=/dev/x:0x4602:-1",
      "ioctl=/dev/x:0x4602:1:2",
      "short=/dev/x",
      "short=/dev/x:",
      "short=/dev/x:-1",
      "short=/dev/x: 8",
      "shortwrite=/dev/x",
      "close=/dev/x:5",
      "read=/dev/x:0",
      "read=/dev/x:4096",
      "read=/dev/x:eio",
      "missing=/dev/a;bogus=/dev/b",
      "missing=/dev/a;short=/dev/b",
  };
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    // Starting with one fault exposes both a list that was cleared and one that was added to.
    std::vector<Fault> faults = {fault("/dev/before", Op::kOpen, ENOENT)};
    EXPECT_FALSE(vboard::parse_faults(list, &faults));
    EXPECT_TRUE(same(faults, {fault("/dev/before", Op::kOpen, ENOENT)})) << describe(faults);
  }
}

}  // namespace
