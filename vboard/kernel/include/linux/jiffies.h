#ifndef _VK_LINUX_JIFFIES_H
#define _VK_LINUX_JIFFIES_H

#include "linux/types.h"
#include "asm/param.h"

/* Starts five minutes before it wraps, as on the device, so wrap bugs show. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

__VK_C_BEGIN
extern unsigned long volatile jiffies;
__VK_C_END

#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#endif
