// /dev/input/event0 over the kernel model's input core, with orvokbd
// scanning the key lines: the records a reader of the node gets, byte for
// byte as the device lays them out.
#include "vboard/evdev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "linux/input.h"
#include "support.h"
#include "vboard/le.h"
#include "vboard/soc.h"
#include "vkernel/kernel.h"

VK_DECLARE_MODULE(orvokbd)

namespace vboard::test {
namespace {

constexpr const char* kDevice = "Orvo Keyboard";
constexpr unsigned kScanTicks = 20;  // orvokbd's scan period at HZ 100

struct Decoded {
  uint32_t sec, usec;
  unsigned type, code;
  int value;
};

std::vector<Decoded> decode(const uint8_t* p, ssize_t n) {
  std::vector<Decoded> out;
  for (ssize_t i = 0; i + 16 <= n; i += 16)
    out.push_back({le::u32(p + i), le::u32(p + i + 4), le::u16(p + i + 8), le::u16(p + i + 10), le::s32(p + i + 12)});
  return out;
}

class Evdev : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(k.load(vk_module_orvokbd()), 0); }
  void TearDown() override {
    if (k.loaded(vk_module_orvokbd())) k.unload(vk_module_orvokbd());
    for (const std::string& v : k.violations()) ADD_FAILURE() << "kernel: " << v;
  }
  // One scan with these keys down.
  void scan(uint8_t keys) {
    soc.set_keys(keys);
    k.time().advance(kScanTicks);
  }

  Soc soc;
  vkernel::Standalone box{&soc};
  vkernel::Kernel& k = box.kernel;
  std::shared_ptr<Device> node = std::make_shared<EvdevNode>(k, kDevice);
};

TEST_F(Evdev, RecordsInTheDeviceLayoutWithTheCoresTimes) {
  auto f = open_node(node, O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(f);
  // A reader of the core itself, opened at the same moment, stands for
  // what the kernel hands out.
  const int core = k.input().open(kDevice);
  ASSERT_GT(core, 0);
  scan(key::kLeft);
  scan(0);
  uint8_t buf[16 * 16];
  const ssize_t n = f->read(buf, sizeof buf);
  const std::vector<vkernel::InputEvent> want = k.input().read(core);
  ASSERT_EQ(n, ssize_t(16 * want.size()));
  ASSERT_EQ(want.size(), 4u);  // press, report, release, report
  const std::vector<Decoded> got = decode(buf, n);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].sec, uint32_t(want[i].time.tv_sec));
    EXPECT_EQ(got[i].usec, uint32_t(want[i].time.tv_usec));
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].value, want[i].value);
  }
  EXPECT_EQ(got[0].type, unsigned(EV_KEY));
  EXPECT_EQ(got[0].code, unsigned(KEY_LEFT));
  EXPECT_EQ(got[0].value, 1);
  EXPECT_EQ(got[2].value, 0);
  // The two scans are 200 ms apart on the kernel's clock.
  EXPECT_EQ((got[2].sec - got[0].sec) * 1000000u + got[2].usec - got[0].usec, 200000u);
  k.input().close(core);
}

TEST_F(Evdev, ARecordTooLongForTheBufferWaitsWholeForTheNextRead) {
  auto f = open_node(node, O_RDONLY | O_NONBLOCK);
  scan(key::kDown | key::kUp);  // two presses and a report
  uint8_t buf[40];
  EXPECT_EQ(f->read(buf, 15), -EINVAL);  // less than one record takes nothing
  ASSERT_EQ(f->read(buf, sizeof buf), 32);  // room for two and a half
  EXPECT_EQ(decode(buf, 32)[0].code, unsigned(KEY_DOWN));
  EXPECT_EQ(decode(buf, 32)[1].code, unsigned(KEY_UP));
  scan(0);  // newer records queue behind the report left over
  std::vector<Decoded> rest;
  for (ssize_t n; (n = f->read(buf, 16)) > 0;) {
    ASSERT_EQ(n, 16);
    rest.push_back(decode(buf, n)[0]);
  }
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0].type, unsigned(EV_SYN));
  EXPECT_EQ(rest[1].type, unsigned(EV_KEY));
  EXPECT_EQ(rest[1].value, 0);
  EXPECT_EQ(rest[3].type, unsigned(EV_SYN));
}

TEST_F(Evdev, NothingPendingIsEagainBlockingOrNot) {
  scan(0);  // the device's first report, which always passes, goes by unread
  for (int flags : {O_RDONLY, O_RDONLY | O_NONBLOCK}) {
    auto f = open_node(node, flags);
    uint8_t buf[16];
    EXPECT_EQ(f->read(buf, sizeof buf), -EAGAIN) << flags;
    scan(0);  // no key: orvokbd's first report passes, nothing after
    EXPECT_EQ(f->read(buf, sizeof buf), -EAGAIN) << flags;
  }
}

TEST_F(Evdev, EachOpenIsAReaderOfItsOwnFromItsOpenOn) {
  auto first = open_node(node, O_RDONLY | O_NONBLOCK);
  scan(key::kEnter);
  auto second = open_node(node, O_RDONLY | O_NONBLOCK);
  scan(0);
  uint8_t a[256], b[256];
  const std::vector<Decoded> one = decode(a, first->read(a, sizeof a));
  const std::vector<Decoded> two = decode(b, second->read(b, sizeof b));
  ASSERT_EQ(one.size(), 4u);  // the press and the release, each reported
  ASSERT_EQ(two.size(), 2u);  // the release only
  EXPECT_EQ(two[0].code, unsigned(KEY_ENTER));
  EXPECT_EQ(two[0].value, 0);
}

// A reader that takes one record now and then while the keys go on: what
// waits for it stays bounded, and the newest records are the ones there.
TEST_F(Evdev, AReaderThatFallsBehindKeepsTheNewestRecords) {
  auto f = open_node(node, O_RDONLY | O_NONBLOCK);
  uint8_t buf[16];
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < vkernel::InputCore::kReaderQueue; ++i) scan(i % 2 ? 0 : key::kLeft);
    ASSERT_EQ(f->read(buf, sizeof buf), 16);
  }
  scan(key::kEnter);
  std::vector<Decoded> rest;
  for (ssize_t n; (n = f->read(buf, sizeof buf)) > 0;) rest.push_back(decode(buf, n)[0]);
  EXPECT_LE(rest.size(), vkernel::InputCore::kReaderQueue);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2].code, unsigned(KEY_ENTER));
  EXPECT_EQ(rest[rest.size() - 2].value, 1);
  EXPECT_EQ(rest.back().type, unsigned(EV_SYN));
}

TEST(EvdevNoDevice, OpenIsEnodevWhileNoDeviceOfThatName) {
  vkernel::Standalone box;
  EvdevNode node(box.kernel, kDevice);
  int err = 0;
  EXPECT_EQ(node.open(O_RDONLY, &err), nullptr);
  EXPECT_EQ(err, -ENODEV);
}

}  // namespace
}  // namespace vboard::test
