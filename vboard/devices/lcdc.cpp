// The display controller. It decodes the record by its byte offsets rather
// than through a structure, so a library that lays the record out wrongly
// is caught here and not mirrored.
#include "vboard/lcdc.h"

#include <cerrno>

#include "vboard/bounded.h"
#include "vboard/le.h"

namespace vboard {

uint32_t DisplayController::word(const std::vector<uint8_t>& record, size_t offset) {
  return le::u32(record.data() + offset);
}

long DisplayController::request(void* arg) {
  if (!arg) return -EFAULT;
  auto* bytes = static_cast<uint8_t*>(arg);
  // The record is kept before its command is looked at, so one that ends in -EINVAL is kept too.
  // From here on the fields are read from this copy, not from the caller's bytes.
  keep_newest(records_, std::vector<uint8_t>(bytes, bytes + kRecordSize), kRecordsKept);
  const std::vector<uint8_t>& r = records_.back();
  switch (word(r, Offset::kCommand)) {
    case kSetScreen: {
      // Only the fields whose flag is set change; the others keep what earlier requests left.
      uint32_t flags = word(r, Offset::kScreenFlags);
      if (flags & kBackColourFlag) screen_.back_colour = word(r, Offset::kBackColour);
      if (flags & kBrightnessFlag) screen_.brightness = word(r, Offset::kBrightness);
      return 0;
    }
    case kGetScreen:
      // The answer goes into the caller's record in place; the kept copy still shows the request
      // as it was sent.
      le::put32(bytes + Offset::kBackColour, screen_.back_colour);
      le::put32(bytes + Offset::kBrightness, screen_.brightness);
      return 0;
    case kSetWindow: {
      uint32_t flags = word(r, Offset::kWindowFlags);
      if (flags & kPositionFlag) {
        // Signed, so a negative position stays negative.
        window_.x = le::s32(r.data() + Offset::kX);
        window_.y = le::s32(r.data() + Offset::kY);
      }
      if (flags & kPriorityFlag) window_.priority = word(r, Offset::kPriority);
      // The three format fields change together: unless every bit of kFormatFlags is set, none is
      // touched.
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
