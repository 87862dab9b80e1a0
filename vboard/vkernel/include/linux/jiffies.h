#ifndef _VK_LINUX_JIFFIES_H
#define _VK_LINUX_JIFFIES_H

#include "linux/types.h"
#include "asm/param.h"

/* Starts five minutes before it wraps, as on the device, so wrap bugs show. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

/*
 * The installed kernel's tick count, read off the machine's clock. Read-only
 * as on the device (only the timer interrupt writes it there), and no
 * variable of its own: module code reads `jiffies` as it always did. C++
 * files of the virtual board see a constant object that converts the same
 * way, since a macro would take over members of that name.
 */
__VK_C_BEGIN
unsigned long __vk_jiffies(void);
__VK_C_END

#ifdef __cplusplus
struct __vk_jiffies_reader {
	operator unsigned long() const { return __vk_jiffies(); }
};
inline constexpr __vk_jiffies_reader jiffies{};
#else
#define jiffies (__vk_jiffies())
#endif

#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#endif
