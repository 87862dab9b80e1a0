/*
 * Declares the microsecond and millisecond delays for modules, with C linkage.
 */
#ifndef _VK_LINUX_DELAY_H
#define _VK_LINUX_DELAY_H

#include "linux/types.h"

__VK_C_BEGIN
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
__VK_C_END

#endif
