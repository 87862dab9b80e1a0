/*
 * Sets 100 timer ticks a second, 10 ms each.
 */
#ifndef _VK_ASM_PARAM_H
#define _VK_ASM_PARAM_H

#define HZ 100

#endif
