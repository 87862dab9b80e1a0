/*
 * Turns a macro argument into a string literal after expanding it.
 */
#ifndef _VK_LINUX_STRINGIFY_H
#define _VK_LINUX_STRINGIFY_H

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

#endif
