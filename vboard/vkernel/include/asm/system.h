/*
 * Local interrupt masking on the one processor. The flags word carries the
 * previous state back to local_irq_restore.
 */
#ifndef _VK_ASM_SYSTEM_H
#define _VK_ASM_SYSTEM_H

#include "linux/compiler.h"

__VK_C_BEGIN
unsigned long __vk_irq_save(void);
void __vk_irq_restore(unsigned long flags);
void __vk_irq_disable(void);
void __vk_irq_enable(void);
int __vk_irqs_disabled(void);
__VK_C_END

#define local_irq_save(flags) do { (flags) = __vk_irq_save(); } while (0)
#define local_irq_restore(flags) __vk_irq_restore(flags)
#define local_irq_disable() __vk_irq_disable()
#define local_irq_enable() __vk_irq_enable()
#define irqs_disabled() __vk_irqs_disabled()

#endif
