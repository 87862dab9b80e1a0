/*
 * Gives the tests a known starting state and a framebuffer in memory. ResetTouchcalState puts the
 * tool's globals back to idle values, while FakeFb aims the framebuffer globals at its own buffer
 * until it is destroyed. Those globals are shared, so only the FakeFb built last is the one drawn
 * on.
 */
#include "fixture.h"

#include <cstring>

void ResetTouchcalState() {
  g_ts_mode = 0;
  Sampling_pos = 0;
  Clear_Sample_Q();
  memset(Screen_sample, 0, sizeof Screen_sample);
  Old_pos_x = 0;
  Old_pos_y = 0;

  fbfd = -1;
  memset(&finfo, 0, sizeof finfo);
  memset(&vinfo, 0, sizeof vinfo);
  screensize = 0;
  fbp = nullptr;

  // The descriptor is forgotten, not closed, so an open driver has to be closed before the reset.
  ts_drv = -1;
  sMatrix = MATRIX{};
  memset(ScreenSample, 0, sizeof ScreenSample);
  pen_up_pos = POINT{};
  raw_data = POINT{};
  real_pos = POINT{};
}

FakeFb::FakeFb(uint32_t width, uint32_t height, uint32_t bpp, size_t guard_bytes)
    : width_(width),
      height_(height),
      bytes_per_pixel_(bpp / 8),
      size_(size_t{width} * height * (bpp / 8)),
      mem_(size_ + guard_bytes, kGuardByte) {
  vinfo.xres = width;
  vinfo.yres = height;
  vinfo.bits_per_pixel = bpp;
  vinfo.xoffset = 0;
  vinfo.yoffset = 0;
  finfo.line_length = width * (bpp / 8);
  // Leaves out the guard bytes, so drawing that respects screensize never touches them.
  screensize = static_cast<int32_t>(size_);
  fbp = reinterpret_cast<char*>(mem_.data());
}

FakeFb::~FakeFb() {
  fbp = nullptr;
  screensize = 0;
}

void FakeFb::Fill(uint32_t value) {
  for (size_t off = 0; off < size_; off += bytes_per_pixel_) {
    // On a little-endian machine this keeps the low bytes: 0x12345678 becomes 0x5678 at 16 bpp.
    memcpy(&mem_[off], &value, bytes_per_pixel_);
  }
}

uint32_t FakeFb::At(uint32_t x, uint32_t y) const {
  // Starts at zero because a 16 bpp pixel fills only two of the four bytes.
  uint32_t value = 0;
  memcpy(&value, &mem_[(size_t{y} * width_ + x) * bytes_per_pixel_], bytes_per_pixel_);
  return value;
}

PixelSet FakeFb::PixelsEqualTo(uint32_t value) const {
  PixelSet found;
  for (uint32_t y = 0; y < height_; ++y) {
    for (uint32_t x = 0; x < width_; ++x) {
      if (At(x, y) == value) {
        found.insert({static_cast<int>(x), static_cast<int>(y)});
      }
    }
  }
  return found;
}

bool FakeFb::GuardIntact() const {
  for (size_t i = size_; i < mem_.size(); ++i) {
    if (mem_[i] != kGuardByte) {
      return false;
    }
  }
  return true;
}
