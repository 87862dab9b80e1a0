// Three-point affine calibration: the matrix the driver applies, and the
// mapping it stands for.
#include "touchcal.h"

namespace {

// Coefficients are computed in unsigned arithmetic, where the 32-bit wrap the
// driver was built against is defined, and turned back with wrap32.
uint32_t bits(int32_t v) {
  return static_cast<uint32_t>(v);
}

// Truncating division of an exact 64-bit numerator; the quotient is cut to
// 32 bits like every other coordinate. The divisor -1 is taken apart because
// INT64_MIN / -1 traps.
int32_t divide(int64_t num, int32_t den) {
  const uint64_t q = den == -1 ? 0u - static_cast<uint64_t>(num) : static_cast<uint64_t>(num / den);
  return wrap32(static_cast<uint32_t>(q));
}

// a*xr + b*yr + c. Each product is exact in 64 bits; the sum is exact as
// long as |xr| and |yr| stay below 2^30, far beyond the panel's 12 bits, and
// past that it wraps instead of overflowing.
int64_t affine(int32_t a, int32_t b, int32_t c, int32_t xr, int32_t yr) {
  const uint64_t sum = static_cast<uint64_t>(int64_t{a} * xr) + static_cast<uint64_t>(int64_t{b} * yr) +
                       static_cast<uint64_t>(int64_t{c});
  // Back to signed without relying on implementation-defined narrowing.
  return sum < (uint64_t{1} << 63) ? static_cast<int64_t>(sum)
                                   : static_cast<int64_t>(sum - (uint64_t{1} << 63)) + INT64_MIN;
}

}  // namespace

int setCalibrationMatrix(const POINT* displayPtr, const POINT* screenPtr, MATRIX* matrixPtr) {
  const uint32_t d0x = bits(displayPtr[0].x), d0y = bits(displayPtr[0].y);
  const uint32_t d1x = bits(displayPtr[1].x), d1y = bits(displayPtr[1].y);
  const uint32_t d2x = bits(displayPtr[2].x), d2y = bits(displayPtr[2].y);
  const uint32_t s0x = bits(screenPtr[0].x), s0y = bits(screenPtr[0].y);
  const uint32_t s1x = bits(screenPtr[1].x), s1y = bits(screenPtr[1].y);
  const uint32_t s2x = bits(screenPtr[2].x), s2y = bits(screenPtr[2].y);

  matrixPtr->Divider = wrap32((s0x - s2x) * (s1y - s2y) - (s1x - s2x) * (s0y - s2y));
  if (matrixPtr->Divider == 0) {
    return -1;
  }

  matrixPtr->An = wrap32((d0x - d2x) * (s1y - s2y) - (d1x - d2x) * (s0y - s2y));
  matrixPtr->Bn = wrap32((s0x - s2x) * (d1x - d2x) - (d0x - d2x) * (s1x - s2x));
  matrixPtr->Cn = wrap32((s2x * d1x - s1x * d2x) * s0y + (s0x * d2x - s2x * d0x) * s1y + (s1x * d0x - s0x * d1x) * s2y);
  matrixPtr->Dn = wrap32((d0y - d2y) * (s1y - s2y) - (d1y - d2y) * (s0y - s2y));
  matrixPtr->En = wrap32((s0x - s2x) * (d1y - d2y) - (d0y - d2y) * (s1x - s2x));
  matrixPtr->Fn = wrap32((s2x * d1y - s1x * d2y) * s0y + (s0x * d2y - s2x * d0y) * s1y + (s1x * d0y - s0x * d1y) * s2y);
  return 0;
}

int getDisplayPoint(POINT* displayPtr, const POINT* screenPtr, const MATRIX* matrixPtr) {
  if (matrixPtr->Divider == 0) {
    return -1;
  }
  const int32_t xr = screenPtr->x;
  const int32_t yr = screenPtr->y;
  displayPtr->x = divide(affine(matrixPtr->An, matrixPtr->Bn, matrixPtr->Cn, xr, yr), matrixPtr->Divider);
  displayPtr->y = divide(affine(matrixPtr->Dn, matrixPtr->En, matrixPtr->Fn, xr, yr), matrixPtr->Divider);
  return 0;
}
