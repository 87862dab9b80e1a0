// KH: the LEDs and the host-power line behind /dev/panelio. The device takes
// one-byte commands and has nothing to read back, so the library keeps what
// this process last commanded in CurrentData.
#include <fcntl.h>
#include <unistd.h>

#include "orvo_board.h"
#include "periph.h"

namespace {

// Bits 4-7 of a command select LED 0-2 and host power; bits 0-3 carry the
// new values of the outputs so selected. CurrentData keeps those values.
constexpr unsigned kSelectShift = CMD_SELECT_SHIFT;
constexpr unsigned kOutputs = CMD_OUTPUTS;
constexpr unsigned char kHostPowerOn = CMD_HOST_POWER_ON;
constexpr unsigned char kHostPowerOff = CMD_HOST_POWER_OFF;
constexpr int kLedBits = CMD_VALUE(CMD_LED0 | CMD_LED1 | CMD_LED2);
constexpr int kHostPowerValue = CMD_VALUE(CMD_HOST_POWER);

}  // namespace

extern "C" {

int Panelio = -1;
int CurrentData = 0;

int KHInit(void) {
  Panelio = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  return Panelio < 0 ? -1 : 0;
}

// A closed family needs no test of its own here: the write to -1 fails.
// A write that took no byte left the outputs as they were, so the mirror
// must not move either.
int KHWriteDrv(char cmd) {
  const unsigned char byte = static_cast<unsigned char>(cmd);
  if (write(Panelio, &byte, 1) != 1) return -1;
  for (unsigned i = 0; i < kOutputs; ++i) {
    if (!(byte & (1u << (i + kSelectShift)))) continue;
    if (byte & (1u << i))
      CurrentData |= 1 << i;
    else
      CurrentData &= ~(1 << i);
  }
  return 0;
}

// Any mask goes into the byte by the same formula, bits above 3 included;
// the arithmetic is unsigned so that a negative mask shifts cleanly.
int KHSetLedStatus(int mask, int on) {
  if (Panelio < 0) return -1;
  const unsigned m = static_cast<unsigned>(mask);
  const unsigned byte = on ? (m << kSelectShift) | m : m << kSelectShift;
  return KHWriteDrv(static_cast<char>(byte & 0xFF));
}

int KHGetLedStatus(int* leds) {
  if (Panelio < 0) return -1;
  *leds = CurrentData & kLedBits;
  return 0;
}

int KHSetHostPowerStatus(int on) {
  if (Panelio < 0) return -1;
  return KHWriteDrv(static_cast<char>(on ? kHostPowerOn : kHostPowerOff));
}

int KHGetHostPowerStatus(int* on) {
  if (Panelio < 0) return -1;
  *on = (CurrentData & kHostPowerValue) != 0;
  return 0;
}

int KHClose(void) {
  if (Panelio < 0) return -1;
  close(Panelio);
  Panelio = -1;
  return 0;
}

}  // extern "C"
