// Power commands of the Orvo model.
#include <cstdlib>

#include "periph.h"
#include "power.h"

namespace {

// Whether the command even started makes no difference: either way the
// only safe place to be is waiting for the power to go.
void run(const char* command) {
  int status = std::system(command);
  (void)status;
}

}  // namespace

extern "C" {

void orvo_poweroff(void) {
  run("orvopwroff.bin");
  periph::wait_for_power_loss();
}

void orvo_reboot(void) {
  run("shutdown -hr now");
  periph::wait_for_power_loss();
}

}  // extern "C"
