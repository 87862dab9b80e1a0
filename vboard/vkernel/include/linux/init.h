/*
 * Module entry points. A module is linked into the program that loads it, so
 * module_init/module_exit leave descriptors named after KBUILD_MODNAME (a
 * bare token, as the build passes it) where the loader finds them; two
 * modules in one program therefore never clash. Everything else in a module
 * can stay static.
 */
#ifndef _VK_LINUX_INIT_H
#define _VK_LINUX_INIT_H

#include "linux/compiler.h"
#include "linux/stringify.h"

#define __init
#define __exit
#define __initdata
#define __exitdata

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#define __VK_PASTE(a, b) a##b
#define __VK_XPASTE(a, b) __VK_PASTE(a, b)
/* __vk_<what>_<module name> */
#define __VK_MODSYM(what) __VK_XPASTE(__VK_XPASTE(__vk_, what), __VK_XPASTE(_, KBUILD_MODNAME))

#ifdef KBUILD_MODNAME
#define module_init(fn) \
	struct module __VK_MODSYM(module) = { __stringify(KBUILD_MODNAME), 0 }; \
	const initcall_t __VK_MODSYM(initcall) = fn
#define module_exit(fn) \
	const exitcall_t __VK_MODSYM(exitcall) = fn
#endif

#endif
