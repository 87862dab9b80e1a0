// IH: the video driver on I2C. Changing the output mode also switches the
// LCD panel and moves the display window, through the FH family, to where
// the new output shows it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "periph.h"
#include "requests.h"

namespace {

// Focus and gamma values, words in the device's byte order.
struct I2CParamRecord {
  int32_t words[5];
};
static_assert(sizeof(I2CParamRecord) == 20, "the driver takes a 20-byte record");

struct ModeRequest {
  int mode;
  unsigned long request;
};

constexpr int kLcdMode = 0;
constexpr std::array<ModeRequest, 5> kModes = {{
    {kLcdMode, periph::kVideoMode0},
    {9, periph::kVideoMode9},
    {10, periph::kVideoMode10},
    {13, periph::kVideoMode13},
    {14, periph::kVideoMode14},
}};

// The window sits at the panel's origin on the LCD and is inset on the
// other outputs.
constexpr int kLcdX = 0, kLcdY = 0;
constexpr int kOtherX = 80, kOtherY = 104;

// 0 when the mode has no request.
unsigned long mode_request(int mode) {
  for (const ModeRequest& m : kModes)
    if (m.mode == mode) return m.request;
  return 0;
}

int plain_request(unsigned long request) {
  return ioctl(I2CDrv, request, nullptr) < 0 ? -1 : 0;
}

int record_request(unsigned long request, I2CParamRecord* r) {
  return ioctl(I2CDrv, request, r) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int I2CDrv = -1;

int IHInit(void) {
  I2CDrv = open("/dev/i2cdrv", O_RDWR | O_NONBLOCK);
  return I2CDrv < 0 ? -1 : 0;
}

int IHSetLcdPower(int on) {
  if (I2CDrv < 0) return -1;
  return plain_request(on ? periph::kLcdPowerOn : periph::kLcdPowerOff);
}

int IHMoveFocus(int first, int second) {
  if (I2CDrv < 0) return -1;
  I2CParamRecord r{};
  r.words[0] = first;
  r.words[1] = second;
  return record_request(periph::kMoveFocus, &r);
}

int IHGammaCorrection(int first, int second, int third) {
  if (I2CDrv < 0) return -1;
  I2CParamRecord r{};
  r.words[0] = first;
  r.words[1] = second;
  r.words[4] = third;
  return record_request(periph::kGammaCorrection, &r);
}

// The panel and window steps follow the mode whatever its request did, and
// their own results do not change the outcome: the mode request alone
// decides it.
int IHSetVideoMode(int mode) {
  if (I2CDrv < 0) return -1;
  if (mode != kLcdMode) IHSetLcdPower(0);
  int result = -1;
  if (unsigned long request = mode_request(mode)) {
    result = plain_request(request);
  } else {
    std::printf("Unknown Output Mode\n");
  }
  if (mode == kLcdMode) {
    IHSetLcdPower(1);
    FHSetPosition(kLcdX, kLcdY);
  } else {
    FHSetPosition(kOtherX, kOtherY);
  }
  return result;
}

// A read that delivers no byte has no mode to report, so it fails like a
// failed read.
int IHGetVideoMode(int* mode) {
  if (I2CDrv < 0) return -1;
  signed char byte = 0;
  if (read(I2CDrv, &byte, 1) != 1) return -1;
  *mode = byte;
  return 0;
}

int IHClose(void) {
  if (I2CDrv < 0) return -1;
  close(I2CDrv);
  I2CDrv = -1;
  return 0;
}

}  // extern "C"
