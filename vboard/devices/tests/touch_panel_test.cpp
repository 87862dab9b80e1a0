// The panel's display-to-raw maps and its noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "support.h"
#include "vboard/touch_panel.h"
#include "vboard/ts.h"

namespace vboard {
namespace {

using namespace test;

TEST(TouchPanel, FactoryMapTakesTheTargetsOntoTheBuiltInSamples) {
  TouchPanel panel(TouchPanel::factory());
  for (const Sample& s : kBuiltIn) {
    double rx, ry;
    panel.true_raw(s.x, s.y, &rx, &ry);
    EXPECT_NEAR(rx, s.rx, 1e-9) << s.x << "," << s.y;
    EXPECT_NEAR(ry, s.ry, 1e-9) << s.x << "," << s.y;
    // sample rounds to whole raw units, which absorbs the tiny floating-point error allowed above,
    // so these comparisons can be exact.
    RawPoint p = panel.sample(s.x, s.y);
    EXPECT_EQ(p.x, s.rx);
    EXPECT_EQ(p.y, s.ry);
  }
}

TEST(TouchPanel, WideMapCoversTheScreenWithinTwelveBits) {
  TouchPanel panel(TouchPanel::wide());
  double lo = 4095, hi = 0;
  // An affine map takes its extremes over a rectangle at the corners, so four points bound the
  // whole screen. Here the lowest value is 200, raw x at (0, 0), and the highest about 3921.7, raw
  // x at (479, 271).
  for (int y : {0, 271})
    for (int x : {0, 479}) {
      double rx, ry;
      panel.true_raw(x, y, &rx, &ry);
      for (double v : {rx, ry}) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 4095.0);
  EXPECT_GT(hi - lo, 3000.0);
}

TEST(TouchPanel, FactoryCalibrationIsWrongOnTheWidePanel) {
  TouchPanel panel(TouchPanel::wide());
  auto ts = std::make_shared<TouchDriver>(panel);
  auto f = open_node(ts->node());
  send(*f, kBuiltInMatrix, 0);
  for (const Sample& s : kBuiltIn) {
    RawPoint p = panel.sample(s.x, s.y);
    int x, y;
    ASSERT_TRUE(ts->map(p.x, p.y, &x, &y));
    // For example, the target (15, 15) reads as about raw (319, 498), which the built-in matrix
    // maps to (143, 128), a distance of 128 + 113 = 241.
    EXPECT_GT(std::abs(x - s.x) + std::abs(y - s.y), 50) << s.x << "," << s.y;
  }
}

TEST(TouchPanel, NoiseIsRepeatableAndBounded) {
  const int noise = 3;
  TouchPanel quiet(TouchPanel::factory());
  TouchPanel a(TouchPanel::factory(), noise, 42), b(TouchPanel::factory(), noise, 42), c(TouchPanel::factory(), noise, 43);
  RawPoint exact = quiet.sample(240, 136);
  int lo = 0, hi = 0;
  bool differs = false;
  for (int i = 0; i < 500; ++i) {
    // Each panel steps its own generator twice per sample, so a and b stay in step only while they
    // are sampled equally often.
    RawPoint pa = a.sample(240, 136), pb = b.sample(240, 136), pc = c.sample(240, 136);
    ASSERT_EQ(pa.x, pb.x);
    ASSERT_EQ(pa.y, pb.y);
    differs |= pa.x != pc.x || pa.y != pc.y;
    for (int d : {pa.x - exact.x, pa.y - exact.y}) {
      // The noise is added after rounding, so the bound holds exactly in whole units.
      ASSERT_LE(std::abs(d), noise);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  }
  EXPECT_TRUE(differs) << "another seed gives the same noise";
  EXPECT_EQ(lo, -noise);
  EXPECT_EQ(hi, noise);
}

// Zero is the generator's fixed point. Were it not moved off it, every draw would be 0 and every
// sample shifted by the same -5, so comparing samples with each other catches it.
TEST(TouchPanel, ZeroSeedStillGivesNoise) {
  TouchPanel p(TouchPanel::factory(), 5, 0);
  RawPoint first = p.sample(100, 100);
  bool moved = false;
  for (int i = 0; i < 50; ++i) {
    RawPoint s = p.sample(100, 100);
    moved |= s.x != first.x || s.y != first.y;
  }
  EXPECT_TRUE(moved);
}

TEST(TouchPanel, SamplesStayWithinTwelveBits) {
  // raw x = x - 50, raw y = y + 5000: off both ends of the scale.
  TouchPanel p(TouchPanel::Map{1, 0, -50, 0, 1, 5000}, 10, 7);
  for (int i = 0; i < 50; ++i) {
    // Before the clamp, x is -40 and y is 5010, each give or take 10, so noise cannot bring either
    // back into range.
    RawPoint s = p.sample(10, 10);
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 4095);
  }
}

}  // namespace
}  // namespace vboard
