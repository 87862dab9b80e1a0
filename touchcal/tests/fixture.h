// Shared by the unit tests: a clean slate of the tool's globals before each
// test, and a framebuffer of the test's own in place of the device mapping.
#ifndef TOUCHCAL_TESTS_FIXTURE_H
#define TOUCHCAL_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "touchcal.h"

using Pixel = std::pair<int, int>;  // (x, y)
using PixelSet = std::set<Pixel>;

// Every module-level variable of the tool back to its start value. Descriptors
// are only forgotten, not closed: the tests own what they opened.
void ResetTouchcalState();

// Resets in the constructor, so that members of derived fixtures (a FakeFb)
// are set up on the clean slate.
class TouchcalTest : public ::testing::Test {
 protected:
  TouchcalTest() { ResetTouchcalState(); }
  ~TouchcalTest() override { ResetTouchcalState(); }
};

// Heap memory shaped like a mapped framebuffer: width x height pixels with no
// offsets and no line padding, followed by guard bytes that must never change.
class FakeFb {
 public:
  static constexpr uint8_t kGuardByte = 0xA5;

  FakeFb(uint32_t width, uint32_t height, uint32_t bpp, size_t guard_bytes = 64);
  ~FakeFb();
  FakeFb(const FakeFb&) = delete;
  FakeFb& operator=(const FakeFb&) = delete;

  void Fill(uint32_t value);
  uint32_t At(uint32_t x, uint32_t y) const;
  PixelSet PixelsEqualTo(uint32_t value) const;
  const std::vector<uint8_t>& Bytes() const { return mem_; }
  bool GuardIntact() const;

 private:
  uint32_t width_;
  uint32_t height_;
  uint32_t bytes_per_pixel_;
  size_t size_;
  std::vector<uint8_t> mem_;
};

// Runs fn with stdout captured and returns what it printed.
template <typename Fn>
std::string Printed(Fn&& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

#endif  // TOUCHCAL_TESTS_FIXTURE_H
