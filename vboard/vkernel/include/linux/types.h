/*
 * Fixed-width and size types. Built on the compiler's own type macros, so
 * that they name the same types as the C library's when a C++ file of the
 * virtual board sees both.
 */
#ifndef _VK_LINUX_TYPES_H
#define _VK_LINUX_TYPES_H

#include "linux/stddef.h"
#include "linux/compiler.h"

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef signed short __s16;
typedef unsigned int __u32;
typedef signed int __s32;
typedef unsigned long long __u64;
typedef signed long long __s64;

typedef __u8 u8;
typedef __s8 s8;
typedef __u16 u16;
typedef __s16 s16;
typedef __u32 u32;
typedef __s32 s32;
typedef __u64 u64;
typedef __s64 s64;

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __INT64_TYPE__ loff_t;
typedef __u32 __kernel_dev_t;

/* C++ files of the virtual board see the C library's dev_t instead. */
#ifndef __cplusplus
typedef __kernel_dev_t dev_t;
#endif

#endif
