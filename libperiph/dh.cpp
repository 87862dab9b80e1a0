// DH: the jack detector's status word, passed through as the driver gives it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "periph.h"
#include "requests.h"

extern "C" {

int DetectDrv = -1;

// Unlike the other families, a second Init keeps the descriptor in use
// rather than opening the driver again.
int DHInit(void) {
  if (DetectDrv >= 0) return -1;
  DetectDrv = open("/dev/detect_drv2", O_RDWR | O_NONBLOCK);
  return DetectDrv < 0 ? -1 : 0;
}

// A failed request is reported, yet the status is still written with 0:
// callers that expect "no jack" from a driver that answered nothing must
// not read a stale or uninitialised word.
int DHGetJackStatus(int* status) {
  if (DetectDrv < 0) return -1;
  uint32_t word = 0;
  const int r = ioctl(DetectDrv, periph::kJackRead, &word);
  *status = r < 0 ? 0 : static_cast<int>(word);
  return r < 0 ? -1 : 0;
}

int DHClose(void) {
  if (DetectDrv < 0) return -1;
  close(DetectDrv);
  DetectDrv = -1;
  return 0;
}

}  // extern "C"
