// The LCD display controller behind the framebuffer node's private request
// 0x46FF. Each request carries one 1248-byte command record: a sub-command
// word, a screen section and a window section, each section led by a flags
// word that says which of its values to take. The model keeps the newest
// records it received and the state the flagged values built up; the brightness
// that get-screen reports is whatever the test set last, or what a
// set-screen left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vboard/ioc.h"

namespace vboard {

class DisplayController {
 public:
  static constexpr Request kRequest = 0x46FF;
  static constexpr size_t kRecordSize = 1248;
  // Records kept, at most (see bounded.h).
  static constexpr size_t kRecordsKept = 256;
  enum Command : uint32_t { kSetScreen = 1, kGetScreen = 2, kSetWindow = 3 };

  // Byte offsets of the record's words, as the driver reads them.
  struct Offset {
    static constexpr size_t kCommand = 0, kScreenFlags = 4, kBackColour = 16, kBrightness = 20;
    static constexpr size_t kWindowFlags = 1176, kX = 1180, kY = 1184, kPriority = 1196, kFormat = 1204,
                            kColourOrder = 1208, kPixelOrder = 1212, kWidth = 1216, kHeight = 1220, kEnable = 1244;
  };
  enum ScreenFlag : uint32_t { kBackColourFlag = 0x4, kBrightnessFlag = 0x8 };
  enum WindowFlag : uint32_t {
    kPositionFlag = 0x1,
    kPriorityFlag = 0x8,
    kFormatFlags = 0xE0,
    kSizeFlag = 0x100,
    kEnableFlag = 0x2000,
  };

  struct Screen {
    uint32_t back_colour = 0;
    uint32_t brightness = 100;
  };
  struct Window {
    int32_t x = 0, y = 0;
    uint32_t priority = 0;
    uint32_t format = 0, colour_order = 0, pixel_order = 0;
    uint32_t width = 480, height = 272;
    uint32_t enable = 1;
  };

  const Screen& screen() const { return screen_; }
  const Window& window() const { return window_; }
  // The backlight level the panel reports from now on.
  void set_brightness(uint32_t level) { screen_.brightness = level; }
  // The newest records as they arrived, oldest first.
  const std::vector<std::vector<uint8_t>>& records() const { return records_; }

  // A little-endian word of a record.
  static uint32_t word(const std::vector<uint8_t>& record, size_t offset);

 private:
  // Reached through the framebuffer's node only.
  friend class Framebuffer;
  // The record the caller passed, filled in place for get-screen. 0,
  // -EFAULT for no record, -EINVAL for an unknown command.
  long request(void* record);

  Screen screen_;
  Window window_;
  std::vector<std::vector<uint8_t>> records_;
};

}  // namespace vboard
