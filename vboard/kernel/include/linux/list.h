/*
 * Declares the two links, next and prev, of a doubly linked list.
 */
#ifndef _VK_LINUX_LIST_H
#define _VK_LINUX_LIST_H

struct list_head {
	struct list_head *next, *prev;
};

#endif
