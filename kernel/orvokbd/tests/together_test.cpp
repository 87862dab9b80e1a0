// panelio and orvokbd loaded on one kernel and one SoC: both read the same
// key lines, each reports the presses in its own way, and neither disturbs
// the other, whichever loads first or goes first.
#include <fcntl.h>

#include <cstdint>
#include <vector>

#include "orvokbd_board.h"

VK_DECLARE_MODULE(panelio)

namespace orvokbd_test {
namespace {

namespace key = vboard::key;

constexpr unsigned kPanelioMajor = 250;

struct Rec {
  unsigned type, code;
  bool operator==(const Rec& o) const { return type == o.type && code == o.code; }
};
std::ostream& operator<<(std::ostream& os, const Rec& r) { return os << "{" << r.type << ", " << r.code << "}"; }
using Recs = std::vector<Rec>;

class Together : public Board, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_EQ(k.load(panelio), 0);
      load();
    } else {
      load();
      ASSERT_EQ(k.load(panelio), 0);
    }
    handle_ = k.chrdevs().open(kPanelioMajor, 0, O_RDWR | O_NONBLOCK);
    ASSERT_GT(handle_, 0);
  }

  void TearDown() override {
    if (handle_ > 0) k.chrdevs().release(handle_);
    if (k.loaded(panelio)) {
      EXPECT_EQ(k.unload(panelio), 0);
    }
    Board::TearDown();
  }

  Recs records() {
    uint8_t buf[64 * 8];
    ssize_t n = k.chrdevs().read(handle_, buf, 64);
    EXPECT_GE(n, 0);
    Recs out;
    for (ssize_t i = 0; i < n; ++i) {
      const uint8_t* b = buf + 8 * i;
      out.push_back({unsigned(b[0] | b[1] << 8), unsigned(b[2] | b[3] << 8)});
    }
    return out;
  }

  const vkernel::ModuleRef panelio = vk_module_panelio();
  int handle_ = 0;
};

// Both start at the same tick: panelio scans every 10 ticks, orvokbd every 20.
TEST_P(Together, EachReportsTheSamePressesItsOwnWay) {
  struct Step {
    uint8_t keys;
    Recs panelio;
    Evs orvokbd;
  };
  const Step steps[] = {
      {key::kEnter, {{1, 16}, {2, 16}}, {press(KEY_ENTER), kSyn}},
      {key::kEnter | key::kPower,
       {{1, 128}, {2, 144}, {2, 144}},
       {release(KEY_ENTER), press(KEY_ENTER), press(KEY_POWER), kSyn}},
      {0, {{3, 128}, {3, 16}}, {release(KEY_ENTER), release(KEY_POWER), kSyn}},
      {0, {}, {}},
  };
  for (const Step& s : steps) {
    soc.set_keys(s.keys);
    k.time().advance(20);
    EXPECT_EQ(records(), s.panelio) << "keys " << int(s.keys);
    EXPECT_EQ(received(), s.orvokbd) << "keys " << int(s.keys);
  }
}

// panelio switches host power off when it loads and on command; orvokbd
// only makes the line an output.
TEST_P(Together, HostPowerFollowsPanelioCommandsAlone) {
  EXPECT_FALSE(soc.host_power());
  const uint8_t on = 0x88;
  EXPECT_EQ(k.chrdevs().write(handle_, &on, 1), 1);
  ASSERT_TRUE(soc.host_power());
  ASSERT_EQ(k.unload(mod), 0);
  load();
  EXPECT_TRUE(soc.host_power());
}

TEST_P(Together, EitherGoesOnWithoutTheOther) {
  soc.set_keys(key::kUp);
  k.time().advance(20);
  records();
  received();
  ASSERT_EQ(k.unload(mod), 0);
  k.time().advance(20);
  EXPECT_EQ(records(), (Recs{{2, 8}, {2, 8}}));

  load();
  k.chrdevs().release(handle_);
  handle_ = 0;
  ASSERT_EQ(k.unload(panelio), 0);
  k.time().advance(40);
  EXPECT_EQ(received(), (Evs{press(KEY_UP), kSyn, release(KEY_UP), press(KEY_UP), kSyn}));
}

INSTANTIATE_TEST_SUITE_P(Orvokbd, Together, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "panelio_first" : "orvokbd_first";
                         });

}  // namespace
}  // namespace orvokbd_test
