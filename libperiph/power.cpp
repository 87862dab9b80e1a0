// poweroff and reboot choose the model variant by target. Only Orvo can
// reboot; code 2 powers off the Pelo way.
#include "power.h"

#include <unistd.h>

#include "periph.h"

namespace periph {

// pause() returns after every caught signal, so it is simply entered again:
// a handler that runs meanwhile must not let the process continue.
void wait_for_power_loss() {
  for (;;) pause();
}

}  // namespace periph

extern "C" {

int poweroff(void) {
  switch (target) {
    case 1:
      orvo_poweroff();
      return 0;
    case 2:
    case 3:
      pelo_poweroff();
      return 0;
    default:
      return -1;
  }
}

int reboot(void) {
  if (target != 1) return -1;
  orvo_reboot();
  return 0;
}

}  // extern "C"
