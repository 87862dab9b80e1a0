/*
 * Declares printk, whose format the compiler checks, and the level prefixes that join it as
 * adjacent string literals: KERN_INFO "up" is "<6>up".
 */
#ifndef _VK_LINUX_KERNEL_H
#define _VK_LINUX_KERNEL_H

#include "linux/types.h"
#include "linux/stddef.h"
#include "linux/compiler.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

__VK_C_BEGIN
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
__VK_C_END

#endif
