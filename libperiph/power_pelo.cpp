// Power commands of the Pelo model. It powers off with the same program as
// Orvo and has no reboot of its own.
#include <cstdlib>

#include "periph.h"
#include "power.h"

extern "C" {

void pelo_poweroff(void) {
  // The command's status is of no use: the wait follows whatever it did.
  int status = std::system("orvopwroff.bin");
  (void)status;
  periph::wait_for_power_loss();
}

void pelo_reboot(void) {}

}  // extern "C"
