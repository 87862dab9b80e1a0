// TH: the battery level, from the reading the touch driver takes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "periph.h"
#include "requests.h"

namespace {

// Lower edges of levels 4 down to 1, in the driver's units; a reading on an
// edge belongs to the level below.
constexpr int16_t kBandEdges[] = {810, 780, 770, 720};

int battery_level(int16_t reading) {
  int level = 4;
  for (int16_t edge : kBandEdges) {
    if (reading > edge) return level;
    --level;
  }
  return 0;
}

}  // namespace

extern "C" {

int TouchDrv = -1;

int THInit(void) {
  TouchDrv = open("/dev/ts", O_RDWR | O_NONBLOCK);
  return TouchDrv < 0 ? -1 : 0;
}

int THGetBatteryStatus(int* level) {
  if (TouchDrv < 0) return -1;
  int16_t reading = 0;
  if (ioctl(TouchDrv, periph::kBatteryRead, &reading) < 0) return -1;
  *level = battery_level(reading);
  return 0;
}

int THClose(void) {
  if (TouchDrv < 0) return -1;
  close(TouchDrv);
  TouchDrv = -1;
  return 0;
}

}  // extern "C"
