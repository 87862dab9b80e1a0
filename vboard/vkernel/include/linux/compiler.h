/* Annotations the kernel's sources carry; they cost nothing here. */
#ifndef _VK_LINUX_COMPILER_H
#define _VK_LINUX_COMPILER_H

#define __user
#define __iomem
#define __force

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifdef __cplusplus
#define __VK_C_BEGIN extern "C" {
#define __VK_C_END }
#else
#define __VK_C_BEGIN
#define __VK_C_END
#endif

#endif
