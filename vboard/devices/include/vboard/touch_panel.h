// The resistive panel in front of the LCD: where on the 12-bit raw scale a
// press at a display point lands. An affine map with optional noise that is
// deterministic for a given seed, so runs repeat exactly.
#pragma once

#include <cstdint>

namespace vboard {

struct RawPoint {
  int x;
  int y;
};

class TouchPanel {
 public:
  // raw x = ax*x + bx*y + cx, raw y = ay*x + by*y + cy.
  struct Map {
    double ax, bx, cx, ay, by, cy;
  };
  // The map whose inverse the device's built-in calibration samples describe.
  static Map factory();
  // A panel using most of the 12-bit range, slightly skewed: a calibration
  // made for the factory map is clearly wrong on it.
  static Map wide();

  explicit TouchPanel(Map m = factory(), int noise = 0, uint32_t seed = 1) : map_(m), noise_(noise), rng_(seed) {}

  // The exact, noise-free raw position of a display point.
  void true_raw(double x, double y, double* rx, double* ry) const;
  // One sample of a press at (x, y): rounded, noisy, kept within 0..4095.
  RawPoint sample(int x, int y);
  const Map& map() const { return map_; }
  int noise() const { return noise_; }

 private:
  uint32_t next();
  Map map_;
  int noise_;
  uint32_t rng_;
};

}  // namespace vboard
