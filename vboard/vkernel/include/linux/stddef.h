/* C++ files of the virtual board keep the C++ library's own definitions. */
#ifndef _VK_LINUX_STDDEF_H
#define _VK_LINUX_STDDEF_H

#ifndef __cplusplus
#undef NULL
#define NULL ((void *)0)
#undef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif

#endif
