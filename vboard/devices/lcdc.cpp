// The display controller. It decodes the record by its byte offsets rather
// than through a structure, so a library that lays the record out wrongly
// is caught here and not mirrored.
#include "vboard/lcdc.h"

#include <cerrno>

namespace vboard {

namespace {

void put_word(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t DisplayController::word(const std::vector<uint8_t>& record, size_t offset) {
  const uint8_t* p = record.data() + offset;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

long DisplayController::request(void* arg) {
  if (!arg) return -EFAULT;
  auto* bytes = static_cast<uint8_t*>(arg);
  records_.emplace_back(bytes, bytes + kRecordSize);
  const std::vector<uint8_t>& r = records_.back();
  switch (word(r, Offset::kCommand)) {
    case kSetScreen: {
      uint32_t flags = word(r, Offset::kScreenFlags);
      if (flags & kBackColourFlag) screen_.back_colour = word(r, Offset::kBackColour);
      if (flags & kBrightnessFlag) screen_.brightness = word(r, Offset::kBrightness);
      return 0;
    }
    case kGetScreen:
      put_word(bytes + Offset::kBackColour, screen_.back_colour);
      put_word(bytes + Offset::kBrightness, screen_.brightness);
      return 0;
    case kSetWindow: {
      uint32_t flags = word(r, Offset::kWindowFlags);
      if (flags & kPositionFlag) {
        window_.x = int32_t(word(r, Offset::kX));
        window_.y = int32_t(word(r, Offset::kY));
      }
      if (flags & kPriorityFlag) window_.priority = word(r, Offset::kPriority);
      if ((flags & kFormatFlags) == kFormatFlags) {
        window_.format = word(r, Offset::kFormat);
        window_.colour_order = word(r, Offset::kColourOrder);
        window_.pixel_order = word(r, Offset::kPixelOrder);
      }
      if (flags & kSizeFlag) {
        window_.width = word(r, Offset::kWidth);
        window_.height = word(r, Offset::kHeight);
      }
      if (flags & kEnableFlag) window_.enable = word(r, Offset::kEnable);
      return 0;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace vboard
