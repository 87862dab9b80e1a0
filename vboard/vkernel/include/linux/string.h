#ifndef _VK_LINUX_STRING_H
#define _VK_LINUX_STRING_H

#include "linux/types.h"

/* C++ files of the virtual board use <cstring>. */
#ifndef __cplusplus
void *memset(void *s, int c, size_t n);
void *memcpy(void *dest, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
#endif

#endif
