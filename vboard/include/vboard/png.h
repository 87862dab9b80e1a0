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

}  // namespace vboard
