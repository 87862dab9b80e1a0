/*
 * orvo_pins.h - the pin set-up both modules make at load: the key lines
 * become inputs without interrupts and GPIO2 bit 8 (host power) an output
 * at whatever level it has.
 */
#ifndef ORVO_PINS_H
#define ORVO_PINS_H

#include "orvo_compat.h"
#include "orvo_board.h"

static inline void orvo_pins_setup(void)
{
	u32 v;

	orvo_outl(orvo_inl(SYS_PINFUNC) & PINFUNC_KEEP, SYS_PINFUNC);
	orvo_outl(TRISTATE_KEY_INPUTS, SYS_TRISTATE);
	orvo_outl((orvo_inl(GPIO2_DIR) & GPIO2_DIR_KEEP) | GPIO2_DIR_OUTPUTS, GPIO2_DIR);
	orvo_outl(orvo_inl(GPIO2_INTEN) & GPIO2_INTEN_KEEP, GPIO2_INTEN);
	v = orvo_inl(GPIO2_ENABLE) & GPIO2_ENABLE_KEEP;
	orvo_outl(v, GPIO2_ENABLE);
	orvo_outl(v | GPIO2_ENABLE_ON, GPIO2_ENABLE);
}

#endif
