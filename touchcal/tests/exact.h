// What a calibration record must be, worked out without the tool's own
// matrix code: the affine map through three (raw, display) pairs is unique,
// so a record is right when it takes each raw point exactly onto its display
// point with the divider the three raw points span.
#ifndef TOUCHCAL_TESTS_EXACT_H
#define TOUCHCAL_TESTS_EXACT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vboard/ts.h"

// The three targets on the 480x272 screen, in procedure order.
inline constexpr int kTargets[3][2] = {{15, 15}, {465, 136}, {240, 257}};
// The factory panel's raw points on the targets: the samples the device
// falls back on.
inline constexpr int kBuiltIn[3][2] = {{61, 113}, {967, 523}, {512, 931}};
// A good calibration of some other panel, as a file an earlier run left.
inline constexpr int kStored[3][2] = {{100, 200}, {3000, 700}, {1500, 3500}};

// A matrix taking raw[k] exactly onto target k.
inline testing::AssertionResult TakesOnto(const vboard::TsMatrix& m, const int (&raw)[3][2]) {
  int64_t r[3][2], d[3][2];
  for (int k = 0; k < 3; ++k) {
    r[k][0] = raw[k][0];
    r[k][1] = raw[k][1];
    d[k][0] = kTargets[k][0];
    d[k][1] = kTargets[k][1];
  }
  // Twice the signed area of the raw triangle.
  const int64_t area = (r[0][0] - r[2][0]) * (r[1][1] - r[2][1]) - (r[1][0] - r[2][0]) * (r[0][1] - r[2][1]);
  if (m.Divider != area) {
    return testing::AssertionFailure() << "Divider " << m.Divider << ", the raw points span " << area;
  }
  for (int k = 0; k < 3; ++k) {
    const int64_t x = int64_t{m.An} * r[k][0] + int64_t{m.Bn} * r[k][1] + m.Cn;
    const int64_t y = int64_t{m.Dn} * r[k][0] + int64_t{m.En} * r[k][1] + m.Fn;
    if (x != area * d[k][0] || y != area * d[k][1]) {
      return testing::AssertionFailure() << "raw (" << r[k][0] << ", " << r[k][1] << ") lands at ("
                                         << double(x) / double(area) << ", " << double(y) / double(area)
                                         << "), not (" << d[k][0] << ", " << d[k][1] << ")";
    }
  }
  return testing::AssertionSuccess();
}

// The 24 bytes of a calibration file holding these samples.
inline std::string SampleBytes(const int (&raw)[3][2]) {
  std::string b;
  for (const auto& p : raw) {
    for (int v : p) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    }
  }
  return b;
}

#endif  // TOUCHCAL_TESTS_EXACT_H
