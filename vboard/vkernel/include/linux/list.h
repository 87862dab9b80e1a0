#ifndef _VK_LINUX_LIST_H
#define _VK_LINUX_LIST_H

struct list_head {
	struct list_head *next, *prev;
};

/* An empty list points at itself. */
#define INIT_LIST_HEAD(ptr) do { (ptr)->next = (ptr); (ptr)->prev = (ptr); } while (0)

#endif
