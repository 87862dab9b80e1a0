// FH: the display controller behind a framebuffer node. Every operation is
// one request 0x46FF carrying the whole command record; the flags word of
// the section it addresses tells the driver which values to take.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "periph.h"
#include "requests.h"

namespace {

// The driver's command record, words in the device's byte order.
struct FBCtlRecord {
  uint32_t command;
  // Screen section.
  uint32_t screen_flags;
  // Never filled here, these two words only keep back_colour at byte 16: 4 for command, 4 for
  // screen_flags, 8 for the pair.
  uint32_t screen_words[2];
  uint32_t back_colour;
  uint32_t brightness;
  // 288 words take 1152 bytes, carrying the screen section from byte 24 to byte 1176, where
  // window_flags must begin.
  uint32_t screen_rest[288];
  // Window section.
  uint32_t window_flags;
  int32_t x;
  int32_t y;
  uint32_t window_words[2];
  uint32_t priority;
  uint32_t window_word;
  uint32_t format;
  uint32_t colour_order;
  uint32_t pixel_order;
  uint32_t width;
  uint32_t height;
  uint32_t window_rest[5];
  uint32_t enable;
};

// 294 words up to the window section and 18 in it make 312, times 4 bytes is 1248. A field added
// or resized has to be balanced in the filler arrays.
static_assert(sizeof(FBCtlRecord) == 1248, "the driver takes a 1248-byte record");
static_assert(offsetof(FBCtlRecord, screen_flags) == 4 && offsetof(FBCtlRecord, back_colour) == 16 &&
                  offsetof(FBCtlRecord, brightness) == 20,
              "screen section layout");
static_assert(offsetof(FBCtlRecord, window_flags) == 1176 && offsetof(FBCtlRecord, x) == 1180 &&
                  offsetof(FBCtlRecord, y) == 1184 && offsetof(FBCtlRecord, priority) == 1196,
              "window position and priority");
static_assert(offsetof(FBCtlRecord, format) == 1204 && offsetof(FBCtlRecord, colour_order) == 1208 &&
                  offsetof(FBCtlRecord, pixel_order) == 1212,
              "window buffer format");
static_assert(offsetof(FBCtlRecord, width) == 1216 && offsetof(FBCtlRecord, height) == 1220 &&
                  offsetof(FBCtlRecord, enable) == 1244,
              "window size and enable");

enum Command : uint32_t { kSetScreen = 1, kGetScreen = 2, kSetWindow = 3 };

enum ScreenFlag : uint32_t { kBackColour = 0x4, kBrightness = 0x8 };

enum WindowFlag : uint32_t {
  kPosition = 0x1,
  kPriority = 0x8,
  // Three bits go out at once, so a request with this flag must fill all three fields; one left
  // out would be sent as 0.
  kFormat = 0xE0,  // buffer format, colour order and pixel order together
  kSize = 0x100,
  kEnable = 0x2000,
};

constexpr unsigned kMaxBrightness = 100;

// Every record starts cleared: the driver acts only on what the flags
// select, but nothing of this process's stack should reach it either.
FBCtlRecord screen_record(uint32_t command, uint32_t flags) {
  FBCtlRecord r{};
  r.command = command;
  r.screen_flags = flags;
  return r;
}

FBCtlRecord window_record(uint32_t flags) {
  FBCtlRecord r{};
  r.command = kSetWindow;
  r.window_flags = flags;
  return r;
}

// The record goes by pointer, so for kGetScreen the driver's answer lands in the caller's own
// copy.
int send(FBCtlRecord* r) {
  return ioctl(FBDrv, periph::kFbControl, r) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int FBDrv = -1;
// Last level the driver accepted through FHSetLcdBacklight, -1 before the first. Reading the
// backlight or closing the node leaves it alone.
int FBBrightness = -1;

int FHInit(const char* path) {
  FBDrv = open(path, O_RDWR);
  return FBDrv < 0 ? -1 : 0;
}

// Levels 0 to 100 pass. A negative int from a caller arrives as a huge unsigned value, so the same
// upper check refuses it.
int FHSetLcdBacklight(unsigned int level) {
  if (FBDrv < 0 || level > kMaxBrightness) return -1;
  FBCtlRecord r = screen_record(kSetScreen, kBrightness);
  r.brightness = level;
  // Returning here keeps FBBrightness at the previous level when the request fails.
  if (send(&r) < 0) return -1;
  FBBrightness = int(level);
  return 0;
}

int FHGetLcdBacklight(int* level) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = screen_record(kGetScreen, kBrightness);
  // On failure the caller's level is left untouched.
  if (send(&r) < 0) return -1;
  *level = int(r.brightness);
  return 0;
}

int FHSetBackcolor(int colour) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = screen_record(kSetScreen, kBackColour);
  r.back_colour = uint32_t(colour);
  return send(&r);
}

// IHSetVideoMode calls this after a mode change and ignores the result, so a closed display does
// not fail the mode switch.
int FHSetPosition(int x, int y) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = window_record(kPosition);
  r.x = x;
  r.y = y;
  return send(&r);
}

int FHSetPriority(int priority) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = window_record(kPriority);
  r.priority = uint32_t(priority);
  return send(&r);
}

int FHSetFormat(int format, int colour_order, int pixel_order) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = window_record(kFormat);
  r.format = uint32_t(format);
  r.colour_order = uint32_t(colour_order);
  r.pixel_order = uint32_t(pixel_order);
  return send(&r);
}

// Each depth maps to a fixed format triple, 16 giving 6, 0, 1; only 32 uses pixel order 0. Other
// depths return -1 with no request sent.
int FHSetBPP(int bpp) {
  if (FBDrv < 0) return -1;
  switch (bpp) {
    case 16:
      return FHSetFormat(6, 0, 1);
    case 24:
      return FHSetFormat(12, 0, 1);
    case 32:
      return FHSetFormat(13, 0, 0);
    default:
      return -1;
  }
}

int FHSetWinSize(int width, int height) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = window_record(kSize);
  r.width = uint32_t(width);
  r.height = uint32_t(height);
  return send(&r);
}

int FHEnable(int on) {
  if (FBDrv < 0) return -1;
  FBCtlRecord r = window_record(kEnable);
  // Any nonzero argument is sent as 1, so 2 enables just as 1 does.
  r.enable = on ? 1 : 0;
  return send(&r);
}

// Resetting FBDrv makes later operations, a second close included, return -1 until FHInit succeeds
// again.
int FHClose(void) {
  if (FBDrv < 0) return -1;
  close(FBDrv);
  FBDrv = -1;
  return 0;
}

}  // extern "C"
