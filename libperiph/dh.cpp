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

// A failed request is reported: a word of 0 from a driver that answered
// nothing would read as a real jack state.
int DHGetJackStatus(int* status) {
  if (DetectDrv < 0) return -1;
  uint32_t word = 0;
  if (ioctl(DetectDrv, periph::kJackRead, &word) < 0) return -1;
  *status = static_cast<int>(word);
  return 0;
}

int DHClose(void) {
  if (DetectDrv < 0) return -1;
  close(DetectDrv);
  DetectDrv = -1;
  return 0;
}

}  // extern "C"
