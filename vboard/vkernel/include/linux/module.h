#ifndef _VK_LINUX_MODULE_H
#define _VK_LINUX_MODULE_H

#include "linux/types.h"
#include "linux/init.h"
#include "linux/stringify.h"

/*
 * The loaded module. The kernel counts the files open through operations
 * that name it as owner, and refuses to unload it while any are.
 */
struct module {
	const char *name;
	int refcount;
};

#ifdef KBUILD_MODNAME
extern struct module __VK_MODSYM(module);
#define THIS_MODULE (&__VK_MODSYM(module))

#define MODULE_LICENSE(text) const char __VK_MODSYM(license)[] = text
#define MODULE_DESCRIPTION(text) const char __VK_MODSYM(description)[] = text
#define MODULE_AUTHOR(text) const char __VK_MODSYM(author)[] = text
#endif

#endif
