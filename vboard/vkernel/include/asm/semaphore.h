/*
 * Counting semaphores, the sleeping lock of 2.6.11 (later trees moved the
 * header to linux/semaphore.h). down and down_interruptible may sleep, so
 * the kernel model treats them as sleeping calls; while the holder is a
 * process that another one interrupted in the model, the waiter cannot be
 * put to sleep: down_interruptible then returns -EINTR, as if a signal had
 * woken it.
 */
#ifndef _VK_ASM_SEMAPHORE_H
#define _VK_ASM_SEMAPHORE_H

#include "linux/compiler.h"

struct semaphore {
	int count;
	int limit;		/* the model's check of an up without a down */
	unsigned int magic;
};

#define __VK_SEMAPHORE_MAGIC 0x5e4a0001

#define __SEMAPHORE_INITIALIZER(name, n) { (n), (n), __VK_SEMAPHORE_MAGIC }
#define __DECLARE_SEMAPHORE_GENERIC(name, n) \
	struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)
#define DECLARE_MUTEX(name) __DECLARE_SEMAPHORE_GENERIC(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	sem->count = val;
	sem->limit = val;
	sem->magic = __VK_SEMAPHORE_MAGIC;
}

#define init_MUTEX(sem) sema_init((sem), 1)
#define init_MUTEX_LOCKED(sem) sema_init((sem), 0)

__VK_C_BEGIN
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
__VK_C_END

#endif
