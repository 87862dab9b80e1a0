// The codec model through its node face: the addressed register belongs to
// the open file, requests it refuses leave the registers alone, and the
// switches follow the whole value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "support.h"
#include "vboard/le.h"
#include "vboard/mixer.h"

namespace vboard {
namespace {

using namespace test;

class MixerModel : public ::testing::Test {
 protected:
  MixerModel() { mixer_->set_reg(0x26, 0x4A0F); }

  std::unique_ptr<File> open_mixer() { return open_node(mixer_->node()); }
  static long request(File& f, Request r, uint16_t value) {
    uint8_t arg[2];
    le::put16(arg, value);
    return f.ioctl(r, arg);
  }
  static long read_reg(File& f, uint16_t* value) {
    uint8_t arg[2] = {};
    const long r = f.ioctl(Mixer::kGetReg, arg);
    *value = le::u16(arg);
    return r;
  }

  std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>();
};

TEST_F(MixerModel, AddressedRegisterBelongsToTheOpenFile) {
  const auto a = open_mixer(), b = open_mixer();
  ASSERT_EQ(request(*a, Mixer::kSetIndex, 0x24), 0);
  ASSERT_EQ(request(*b, Mixer::kSetIndex, 0x26), 0);
  EXPECT_EQ(request(*a, Mixer::kSetReg, 0x1111), 0);
  uint16_t got = 0;
  EXPECT_EQ(read_reg(*b, &got), 0);
  EXPECT_EQ(got, 0x4A0F);
  EXPECT_EQ(mixer_->reg(0x24), 0x1111);
  // The address stays until the next index request.
  EXPECT_EQ(request(*a, Mixer::kSetReg, 0x2222), 0);
  EXPECT_EQ(read_reg(*a, &got), 0);
  EXPECT_EQ(got, 0x2222);
  EXPECT_EQ(mixer_->reg(0x26), 0x4A0F);
}

struct Refusal {
  const char* name;
  int index;  // addressed first, or -1
  Request request;
  uint16_t value;
  long result;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"WriteBeforeIndex", -1, Mixer::kSetReg, 1, -EINVAL},
    {"ReadBeforeIndex", -1, Mixer::kGetReg, 0, -EINVAL},
    {"OddRegister", -1, Mixer::kSetIndex, 0x25, -EINVAL},
    {"PastTheLast", -1, Mixer::kSetIndex, 0x80, -EINVAL},
    {"TheLast", -1, Mixer::kSetIndex, 0x7E, 0},
    {"UnknownRequest", 0x24, ioc::make(ioc::kWrite, 'f', 0x17, 2), 1, -ENOTTY},
};

class MixerRefusal : public MixerModel, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MixerRefusal, LeavesTheRegistersAlone) {
  const Refusal& c = GetParam();
  const auto f = open_mixer();
  if (c.index >= 0) {
    ASSERT_EQ(request(*f, Mixer::kSetIndex, uint16_t(c.index)), 0);
  }
  const Mixer::Registers before = mixer_->registers();
  EXPECT_EQ(request(*f, c.request, c.value), c.result);
  EXPECT_EQ(mixer_->registers(), before);
  // Only the driver's own requests say what their argument is; it knows
  // every request but the one it refuses as unknown.
  EXPECT_EQ(f->ioctl_arg_size(c.request), c.result == -ENOTTY ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(MixerModel, SwitchesFollowTheWholeValue) {
  const auto f = open_mixer();
  EXPECT_EQ(request(*f, Mixer::kSpeakerEna, 0x0100), 0);
  EXPECT_TRUE(mixer_->speaker());
  EXPECT_FALSE(mixer_->earphone());
  EXPECT_EQ(request(*f, Mixer::kEarphoneEna, 1), 0);
  EXPECT_EQ(request(*f, Mixer::kSpeakerEna, 0), 0);
  EXPECT_FALSE(mixer_->speaker());
  EXPECT_TRUE(mixer_->earphone());
  EXPECT_EQ(f->ioctl(Mixer::kSpeakerEna, nullptr), -EFAULT);
}

}  // namespace
}  // namespace vboard
