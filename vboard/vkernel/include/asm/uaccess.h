/*
 * Checked access to the calling process's memory. access_ok is non-zero when
 * the range may be touched; the copies return the number of bytes NOT copied;
 * get_user and put_user give 0 or -EFAULT.
 */
#ifndef _VK_ASM_UACCESS_H
#define _VK_ASM_UACCESS_H

#include "linux/types.h"
#include "linux/errno.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

__VK_C_BEGIN
int __vk_access_ok(int type, const void *addr, unsigned long size);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
__VK_C_END

#define access_ok(type, addr, size) __vk_access_ok((type), (const void *)(addr), (size))
#define __copy_to_user(to, from, n) copy_to_user((to), (from), (n))
#define __copy_from_user(to, from, n) copy_from_user((to), (from), (n))

/* Integer objects of 1, 2 or 4 bytes, which is all the modules move. */
#define get_user(x, ptr) ({							\
	union { u8 b; u16 h; u32 w; } __gu_val;					\
	int __gu_err = -EFAULT;							\
	__gu_val.w = 0;								\
	if (copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) == 0)		\
		__gu_err = 0;							\
	{								\
		__typeof__(*(ptr)) __gu_x = sizeof(*(ptr)) == 1 ? __gu_val.b :	\
			sizeof(*(ptr)) == 2 ? __gu_val.h : __gu_val.w;		\
		(x) = __gu_x;							\
	}								\
	__gu_err;								\
})

#define put_user(x, ptr) ({							\
	__typeof__(*(ptr)) __pu_val = (x);					\
	copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0;		\
})

#endif
