// The message codec alone: what encode makes, decode gives back, for every
// kind a process asks with; the direction decides which fields may be set.
// And the node calls' descriptors: what one end packs the other unpacks.
#include <gtest/gtest.h>

#include <optional>

#include "vboard/calls.h"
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
  // Several rows sit right on a limit: a write of exactly kMaxData bytes, an ioctl argument of
  // 0x1fff bytes, the most 13 bits can hold, and a request number of 0xffffffff, the most 32 bits
  // can hold. FieldsOutOfRangeAreRefused takes these three one step further.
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
    // A refusal ends the whole test here, since back would hold nothing worth comparing; the asks
    // after it are then not tried.
    ASSERT_TRUE(decode(b.data(), b.size(), Role::kAsk, &back));
    EXPECT_EQ(back, m);
  }
}

TEST(Wire, FieldsOutOfRangeAreRefused) {
  // The role is part of each case: a kError message carrying 5 is refused as an answer because the
  // value must be a negative errno, while one carrying -5 is refused because a process may not ask
  // with that kind.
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
    // The target starts out with known data, so the last check shows that a refused decode leaves
    // that data alone.
    Message out = msg(Kind::kSync, 0, 0, 0, 0, "untouched");
    EXPECT_FALSE(decode(b.data(), b.size(), c.role, &out));
    EXPECT_EQ(text(out), "untouched");
  }
}

// An ask as RemoteNodes packs it, through the codec, and out as the
// daemon's handler calls the machine's method: nullopt when the decoder
// refuses it.
template <Kind K>
std::optional<Params<K>> across(const View& ask, std::vector<uint8_t>* bytes) {
  *bytes = encode(Message{ask.kind, ask.handle, ask.a, ask.b, ask.c, {ask.data, ask.data + ask.size}});
  // The encoded bytes stay in the caller's buffer because a write's tuple holds a bare data
  // pointer, which the caller still reads after this returns.
  View got;
  if (!decode(bytes->data(), bytes->size(), Role::kAsk, &got)) return std::nullopt;
  return unpack<K>(got);
}

TEST(Wire, NodeCallsArriveAsTheirMethodTakesThem) {
  std::vector<uint8_t> b;
  // One byte over the limit, so the last row must lose exactly one: pack cuts the write to
  // kMaxData, whereas a hand-made message of this size is refused by decode.
  const std::string big(kMaxData + 1, 'x');
  const struct {
    const char* name;
    size_t count;
    size_t arrives;
  } writes[] = {{"a few bytes", 3, 3}, {"none", 0, 0}, {"beyond the most data, cut", big.size(), kMaxData}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    // pack takes the handle to send first, then the method's own arguments: the 9 arrives, and the
    // 7 standing in the method's handle place does not.
    const auto write = across<Kind::kWrite>(pack<Kind::kWrite>(9, 7, static_cast<const void*>(big.data()), w.count), &b);
    ASSERT_TRUE(write);
    const auto [handle, data, size] = *write;
    EXPECT_EQ(handle, 9);
    EXPECT_EQ(size, w.arrives);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), big.substr(0, w.arrives));
  }

  // An optional without a value never equals a tuple, so these comparisons also fail when decode
  // refuses the ask.
  EXPECT_EQ(across<Kind::kTcflush>(pack<Kind::kTcflush>(9, 7, 2), &b), std::make_tuple(9, 2));
  EXPECT_EQ(across<Kind::kAccess>(pack<Kind::kAccess>(0, std::string("/dev/ts")), &b),
            std::make_tuple(std::string("/dev/ts")));
  EXPECT_EQ(across<Kind::kSystem>(pack<Kind::kSystem>(0, std::string("mkdir /mnt/hd/x")), &b),
            std::make_tuple(std::string("mkdir /mnt/hd/x")));
  EXPECT_EQ(across<Kind::kSync>(pack<Kind::kSync>(0), &b), std::tuple<>());
  // What the row refuses stays refused however it was packed.
  EXPECT_FALSE(across<Kind::kTcflush>(pack<Kind::kTcflush>(9, 7, 3), &b));
  // The same path with its leading slash is accepted above.
  EXPECT_FALSE(across<Kind::kAccess>(pack<Kind::kAccess>(0, std::string("dev/ts")), &b));
}

}  // namespace
}  // namespace vboard::wire
