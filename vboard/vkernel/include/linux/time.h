#ifndef _VK_LINUX_TIME_H
#define _VK_LINUX_TIME_H

/* C++ files of the virtual board see the C library's, of the same layout. */
#ifdef __cplusplus
#include <sys/time.h>
#else
struct timeval {
	long tv_sec;
	long tv_usec;
};
#endif

#endif
