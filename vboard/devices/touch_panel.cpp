// The panel's display-to-raw maps and its sampling noise.
#include "vboard/touch_panel.h"

#include <algorithm>
#include <cmath>

namespace vboard {
namespace {

struct Pair {
  double dx, dy;  // display point
  double rx, ry;  // raw point measured on it
};

// The affine map taking three display points exactly onto their raw points
// (Cramer's rule on the 3x3 system, one row of coefficients per raw axis).
TouchPanel::Map through(const Pair (&p)[3]) {
  auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  };
  double det = det3(p[0].dx, p[0].dy, 1, p[1].dx, p[1].dy, 1, p[2].dx, p[2].dy, 1);
  auto solve = [&](double v0, double v1, double v2, double* a, double* b, double* c) {
    *a = det3(v0, p[0].dy, 1, v1, p[1].dy, 1, v2, p[2].dy, 1) / det;
    *b = det3(p[0].dx, v0, 1, p[1].dx, v1, 1, p[2].dx, v2, 1) / det;
    *c = det3(p[0].dx, p[0].dy, v0, p[1].dx, p[1].dy, v1, p[2].dx, p[2].dy, v2) / det;
  };
  TouchPanel::Map m{};
  solve(p[0].rx, p[1].rx, p[2].rx, &m.ax, &m.bx, &m.cx);
  solve(p[0].ry, p[1].ry, p[2].ry, &m.ay, &m.by, &m.cy);
  return m;
}

constexpr int kRawMax = 4095;

}  // namespace

TouchPanel::Map TouchPanel::factory() {
  // The device's built-in calibration samples, measured on its three targets.
  static const Pair pairs[3] = {
      {15, 15, 61, 113},
      {465, 136, 967, 523},
      {240, 257, 512, 931},
  };
  static const Map m = through(pairs);
  return m;
}

TouchPanel::Map TouchPanel::wide() {
  // Spans about 200..3922 by 300..3919 over the screen, with enough shear
  // that no calibration made for the factory map fits it.
  return Map{7.6, 0.3, 200.0, 0.2, 13.0, 300.0};
}

void TouchPanel::true_raw(double x, double y, double* rx, double* ry) const {
  *rx = map_.ax * x + map_.bx * y + map_.cx;
  *ry = map_.ay * x + map_.by * y + map_.cy;
}

uint32_t TouchPanel::next() {
  // xorshift32; zero is its fixed point, so a zero seed is moved off it.
  if (rng_ == 0) rng_ = 0x9e3779b9u;
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

RawPoint TouchPanel::sample(int x, int y) {
  double rx, ry;
  true_raw(x, y, &rx, &ry);
  auto one = [this](double v) {
    // Bounded before rounding so a wild map cannot overflow the conversion.
    int64_t r = std::llround(std::clamp(v, -1e9, 1e9));
    if (noise_ > 0) r += int64_t(next() % (2u * uint32_t(noise_) + 1u)) - noise_;
    return int(std::clamp<int64_t>(r, 0, kRawMax));
  };
  // Two statements: the x draw must come before the y draw.
  int sx = one(rx);
  int sy = one(ry);
  return RawPoint{sx, sy};
}

}  // namespace vboard
