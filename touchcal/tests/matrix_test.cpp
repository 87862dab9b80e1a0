#include <cstdint>

#include "fixture.h"

namespace {

TEST(Matrix, BuiltInSamplesMapOntoTheirTargets) {
  MATRIX m{};
  m.Sampling_mode = 1;
  ASSERT_EQ(setCalibrationMatrix(DisplaySample, Default_ScreenSample, &m), 0);
  EXPECT_EQ(m.Sampling_mode, 1) << "the mode belongs to the caller";

  for (int k = 0; k < kTargetCount; ++k) {
    POINT d{-1, -1};
    ASSERT_EQ(getDisplayPoint(&d, &Default_ScreenSample[k], &m), 0);
    EXPECT_EQ(d.x, DisplaySample[k].x) << "target " << k;
    EXPECT_EQ(d.y, DisplaySample[k].y) << "target " << k;
  }

  const POINT middle{512, 523};
  POINT d{};
  ASSERT_EQ(getDisplayPoint(&d, &middle, &m), 0);
  EXPECT_EQ(d.x, 239);
  EXPECT_EQ(d.y, 136);
}

TEST(Matrix, CollinearSamplesAreRejectedAndLeaveTheCoefficients) {
  const POINT raw[3] = {{100, 100}, {200, 200}, {300, 300}};
  MATRIX m{11, 22, 33, 44, 55, 66, 77, 1, {}};
  EXPECT_EQ(setCalibrationMatrix(DisplaySample, raw, &m), -1);
  EXPECT_EQ(m.Divider, 0);
  EXPECT_EQ(m.An, 11);
  EXPECT_EQ(m.Bn, 22);
  EXPECT_EQ(m.Cn, 33);
  EXPECT_EQ(m.Dn, 44);
  EXPECT_EQ(m.En, 55);
  EXPECT_EQ(m.Fn, 66);
  EXPECT_EQ(m.Sampling_mode, 1);

  POINT d{7, 8};
  EXPECT_EQ(getDisplayPoint(&d, &raw[1], &m), -1);
  EXPECT_EQ(d.x, 7);
  EXPECT_EQ(d.y, 8);
}

// A 12-bit panel spread over the whole screen: S = (4095, 0), (0, 4095),
// (0, 0) onto D = (479, 0), (0, 271), (0, 0) is the plain scaling
// x = 479 * xr / 4095, y = 271 * yr / 4095. Its An * xr passes 2^31 at the
// far edge, so 32-bit products would land far off the screen.
TEST(Matrix, FullPanelRangeMapsExactly) {
  const POINT display[3] = {{479, 0}, {0, 271}, {0, 0}};
  const POINT raw[3] = {{4095, 0}, {0, 4095}, {0, 0}};
  MATRIX m{};
  ASSERT_EQ(setCalibrationMatrix(display, raw, &m), 0);
  EXPECT_EQ(m.Divider, 4095 * 4095);
  EXPECT_EQ(m.An, 479 * 4095);
  EXPECT_EQ(m.En, 271 * 4095);
  EXPECT_EQ(m.Bn, 0);
  EXPECT_EQ(m.Cn, 0);
  EXPECT_EQ(m.Dn, 0);
  EXPECT_EQ(m.Fn, 0);
  ASSERT_GT(int64_t{m.An} * 4095, int64_t{INT32_MAX});

  const POINT points[] = {{4095, 4095}, {4095, 0}, {2048, 1000}, {1, 4094}, {3000, 3500}, {0, 0}};
  for (const POINT& r : points) {
    POINT d{};
    ASSERT_EQ(getDisplayPoint(&d, &r, &m), 0);
    EXPECT_EQ(d.x, 479 * int64_t{r.x} / 4095) << "raw (" << r.x << ", " << r.y << ")";
    EXPECT_EQ(d.y, 271 * int64_t{r.y} / 4095) << "raw (" << r.x << ", " << r.y << ")";
  }
}

// The driver takes 32-bit coefficients; samples far enough apart make them
// wrap, and they must wrap the same way every time. Here S = (65536, 0),
// (0, 32768), (0, 0) and D = (0, 0), (0, 0), (1, 1): Divider and the constant
// terms come to 65536 * 32768 = 2^31.
TEST(Matrix, CoefficientsWrapToThirtyTwoBits) {
  const POINT display[3] = {{0, 0}, {0, 0}, {1, 1}};
  const POINT raw[3] = {{65536, 0}, {0, 32768}, {0, 0}};
  MATRIX m{};
  ASSERT_EQ(setCalibrationMatrix(display, raw, &m), 0);
  EXPECT_EQ(m.Divider, INT32_MIN);
  EXPECT_EQ(m.An, -32768);
  EXPECT_EQ(m.Bn, -65536);
  EXPECT_EQ(m.Cn, INT32_MIN);
  EXPECT_EQ(m.Dn, -32768);
  EXPECT_EQ(m.En, -65536);
  EXPECT_EQ(m.Fn, INT32_MIN);

  // 65536 * 65536 wraps to 0: a divider that only looks usable in wider
  // arithmetic is still rejected.
  const POINT square[3] = {{65536, 0}, {0, 65536}, {0, 0}};
  EXPECT_EQ(setCalibrationMatrix(display, square, &m), -1);
  EXPECT_EQ(m.Divider, 0);
}

TEST(Matrix, DisplayPointDivisionTruncatesTowardZero) {
  struct Case {
    MATRIX m;
    POINT raw;
    POINT want;
  };
  const Case cases[] = {
      // -7 / 2 and 7 / 2: toward zero, not down.
      {{-7, 0, 0, 7, 0, 0, 2, 0, {}}, {1, 0}, {-3, 3}},
      // Constant terms alone, negative divider.
      {{0, 0, 9, 0, 0, -9, -2, 0, {}}, {123, 456}, {-4, 4}},
      // Divider -1 negates.
      {{5, 0, 0, 0, 3, 0, -1, 0, {}}, {7, 2}, {-35, -6}},
      {{2, 3, 1, 1, 0, 0, 1, 0, {}}, {10, 100}, {321, 10}},
  };
  for (const Case& c : cases) {
    POINT d{};
    ASSERT_EQ(getDisplayPoint(&d, &c.raw, &c.m), 0);
    EXPECT_EQ(d.x, c.want.x) << "raw (" << c.raw.x << ", " << c.raw.y << ")";
    EXPECT_EQ(d.y, c.want.y) << "raw (" << c.raw.x << ", " << c.raw.y << ")";
  }
}

}  // namespace
