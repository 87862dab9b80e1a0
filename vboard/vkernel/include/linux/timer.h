#ifndef _VK_LINUX_TIMER_H
#define _VK_LINUX_TIMER_H

#include "linux/types.h"
#include "linux/list.h"
#include "linux/jiffies.h"

/*
 * Laid out as on the device's uniprocessor kernel (28 bytes on a 32-bit
 * target, whose spinlock is empty and so left out). `base` is non-null
 * exactly while the timer is pending.
 */
struct timer_list {
	struct list_head entry;
	unsigned long expires;
	unsigned long magic;
	void (*function)(unsigned long);
	unsigned long data;
	void *base;
};

#define TIMER_MAGIC 0x4b87ad6e

__VK_C_BEGIN
void init_timer(struct timer_list *timer);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
__VK_C_END

static inline int timer_pending(const struct timer_list *timer)
{
	return timer->base != NULL;
}

#endif
