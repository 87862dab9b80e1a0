/*
 * Spinlocks as on the device's uniprocessor kernel, where a lock is a
 * debugging aid and the _irqsave forms are what excludes the timer: they
 * mask interrupts first. The kernel model checks each use (a lock taken
 * twice, an unlock without a lock, a lock never initialised) and, in its
 * threaded mode, the masking they do is a real lock the timer honours.
 */
#ifndef _VK_LINUX_SPINLOCK_H
#define _VK_LINUX_SPINLOCK_H

#include "linux/compiler.h"
#include "asm/system.h"

#define __VK_SPINLOCK_MAGIC 0xdead4ead

typedef struct {
	unsigned int magic;
	volatile int owner;	/* the model's holder; 0 while free */
} spinlock_t;

#define SPIN_LOCK_UNLOCKED (spinlock_t) { __VK_SPINLOCK_MAGIC, 0 }
#define spin_lock_init(x) do { *(x) = SPIN_LOCK_UNLOCKED; } while (0)

__VK_C_BEGIN
void __vk_spin_lock(spinlock_t *lock);
void __vk_spin_unlock(spinlock_t *lock);
__VK_C_END

#define spin_lock(lock) __vk_spin_lock(lock)
#define spin_unlock(lock) __vk_spin_unlock(lock)
#define spin_lock_irqsave(lock, flags) \
	do { local_irq_save(flags); __vk_spin_lock(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) \
	do { __vk_spin_unlock(lock); local_irq_restore(flags); } while (0)

#endif
