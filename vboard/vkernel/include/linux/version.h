/* The device runs 2.6.11; modules that also build on later trees test this. */
#ifndef _VK_LINUX_VERSION_H
#define _VK_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 11)

#endif
