// Screenshots as PNG without a library: the device's screens are small, so
// the image goes into uncompressed deflate blocks and any viewer reads it.
// Written here rather than taken from libpng so that the board has no
// dependency the cross build would need a mipsel copy of.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

// An 8-bit RGB image, rows top to bottom, as PNG bytes.
std::vector<uint8_t> encode_png(int width, int height, const uint8_t* rgb);
bool write_png(const std::string& path, int width, int height, const uint8_t* rgb);

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(size_t(y) * width + size_t(x)) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

// Reads back a screenshot as written above (stored deflate blocks only).
// Every checksum is checked, so a damaged file is refused, not half read.
bool read_png(const std::string& path, Image* out);

}  // namespace vboard
