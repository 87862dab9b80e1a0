// The message codec alone: what encode makes, decode gives back, for every
// kind a process asks with; the direction decides which fields may be set.
#include <gtest/gtest.h>

#include "vboard/protocol.h"

namespace vboard::wire {
namespace {

Message msg(Kind kind, uint32_t handle, int64_t a, int64_t b, int64_t c, const std::string& data) {
  Message m;
  m.kind = kind;
  m.handle = handle;
  m.a = a;
  m.b = b;
  m.c = c;
  m.data = bytes_of(data);
  return m;
}

TEST(Wire, EveryAskRoundTrips) {
  const Message asks[] = {
      msg(Kind::kHello, 0, 0, 0, 0, ""),
      msg(Kind::kOpen, 0, 04002, 0, 0, "/dev/panelio"),
      msg(Kind::kClose, 7, 0, 0, 0, ""),
      msg(Kind::kRead, 7, INT64_MAX, 0, 0, ""),
      msg(Kind::kWrite, 7, 0, 0, 0, std::string(kMaxData, 'x')),
      msg(Kind::kIoctl, 7, 0xffffffffLL, 1, 0, std::string(0x1fff, 'y')),
      msg(Kind::kIoctl, 7, 0x4602, 0, 0, ""),
      msg(Kind::kTcflush, 7, 2, 0, 0, ""),
      msg(Kind::kMmap, 7, 261120, 4096, 3, ""),
      msg(Kind::kAccess, 0, 0, 0, 0, "/dev/ts"),
      msg(Kind::kSystem, 0, 0, 0, 0, "mkdir /mnt/hd/system"),
      msg(Kind::kSync, 0, 0, 0, 0, ""),
      msg(Kind::kFork, 0, 0, 0, 0, ""),
  };
  for (const Message& m : asks) {
    SCOPED_TRACE(int(m.kind));
    const std::vector<uint8_t> b = encode(m);
    Message back;
    ASSERT_TRUE(decode(b.data(), b.size(), Role::kAsk, &back));
    EXPECT_EQ(back, m);
  }
}

TEST(Wire, FieldsOutOfRangeAreRefused) {
  const struct {
    const char* name;
    Message m;
    Role role;
  } bad[] = {
      {"write beyond the most data", msg(Kind::kWrite, 7, 0, 0, 0, std::string(kMaxData + 1, 'x')), Role::kAsk},
      {"ioctl argument beyond 13 bits", msg(Kind::kIoctl, 7, 1, 1, 0, std::string(0x2000, 'y')), Role::kAsk},
      {"request beyond 32 bits", msg(Kind::kIoctl, 7, 0x100000000LL, 0, 0, ""), Role::kAsk},
      {"negative read count", msg(Kind::kRead, 7, -1, 0, 0, ""), Role::kAsk},
      {"empty path", msg(Kind::kOpen, 0, 0, 0, 0, ""), Role::kAsk},
      {"open with a handle", msg(Kind::kOpen, 7, 0, 0, 0, "/dev/ts"), Role::kAsk},
      {"empty mapping", msg(Kind::kMmap, 7, 0, 0, 3, ""), Role::kAsk},
      {"hello with data", msg(Kind::kHello, 0, 0, 0, 0, "x"), Role::kAsk},
      {"fork with a handle", msg(Kind::kFork, 7, 0, 0, 0, ""), Role::kAsk},
      {"error asked", msg(Kind::kError, 0, -5, 0, 0, ""), Role::kAsk},
      {"error answer that is no errno", msg(Kind::kError, 0, 5, 0, 0, ""), Role::kAnswer},
      {"open answer passing something unknown", msg(Kind::kOpen, 0, 4, 3, 0, ""), Role::kAnswer},
      {"open answer with a request row cut short", msg(Kind::kOpen, 0, 4, 0, 0, "1234567890"), Role::kAnswer},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = encode(c.m);
    Message out = msg(Kind::kSync, 0, 0, 0, 0, "untouched");
    EXPECT_FALSE(decode(b.data(), b.size(), c.role, &out));
    EXPECT_EQ(text(out), "untouched");
  }
}

}  // namespace
}  // namespace vboard::wire
