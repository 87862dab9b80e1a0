// Shared by the power dispatcher and the model variants; not exported.
#ifndef LIBPERIPH_POWER_H
#define LIBPERIPH_POWER_H

namespace periph {

// Where a power command leaves the caller: the command takes the power away
// or restarts the system, and until it does the process must not go on as
// if nothing happened. The device runs on a battery, so the wait sleeps.
[[noreturn]] void wait_for_power_loss();

}  // namespace periph

#endif  // LIBPERIPH_POWER_H
