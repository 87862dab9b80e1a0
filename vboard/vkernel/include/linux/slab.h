/*
 * Declares the kernel's allocation pair: a kmalloc block goes back through kfree.
 */
#ifndef _VK_LINUX_SLAB_H
#define _VK_LINUX_SLAB_H

#include "linux/types.h"
#include "linux/gfp.h"

__VK_C_BEGIN
void *kmalloc(size_t size, int flags);
void kfree(const void *objp);
__VK_C_END

#endif
