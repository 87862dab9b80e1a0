/*
 * orvo_compat.h - where the device's 2.6.11 kernel and later trees part ways.
 *
 * The modules are written against 2.6.11, the kernel the device runs; they
 * are also built against current trees so that they stay real kernel code.
 * Each helper below is the 2.6.11 call itself on 2.6.11 and the nearest
 * equivalent from the release that changed the API onwards. Where only the
 * way of using an API changed, every tree after 2.6.11 takes the later way.
 */
#ifndef ORVO_COMPAT_H
#define ORVO_COMPAT_H

#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/timer.h>

#include "orvo_board.h"

/* Register and user-memory access: later trees want the linux/ headers,
 * which bring in the architecture's own. */
#if LINUX_VERSION_CODE > KERNEL_VERSION(2, 6, 11)
#include <linux/io.h>
#include <linux/uaccess.h>
#else
#include <asm/io.h>
#include <asm/uaccess.h>
#endif

/*
 * Sleeping locks: 2.6.11 has semaphores alone; 2.6.16 brought struct mutex,
 * which is what a lock held by one task at a time is from then on.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 16)
#include <linux/mutex.h>
typedef struct mutex orvo_mutex_t;
#define orvo_mutex_init(lock)			mutex_init(lock)
#define orvo_mutex_lock(lock)			mutex_lock(lock)
#define orvo_mutex_lock_interruptible(lock)	mutex_lock_interruptible(lock)
#define orvo_mutex_unlock(lock)			mutex_unlock(lock)
#else
#include <asm/semaphore.h>
typedef struct semaphore orvo_mutex_t;
#define orvo_mutex_init(lock)			sema_init((lock), 1)
#define orvo_mutex_lock(lock)			down(lock)
#define orvo_mutex_lock_interruptible(lock)	down_interruptible(lock)
#define orvo_mutex_unlock(lock)			up(lock)
#endif

/*
 * Tick rate. The modules count their periods in the device's ticks (HZ 100,
 * so a tick is 10 ms); on 2.6.11 the count stands as it is, later trees,
 * whatever their HZ, convert the same time.
 */
#define ORVO_DEVICE_TICK_MS	10
#if LINUX_VERSION_CODE > KERNEL_VERSION(2, 6, 11)
#define orvo_ticks(n)		msecs_to_jiffies((n) * ORVO_DEVICE_TICK_MS)
#else
#define orvo_ticks(n)		(n)
#endif

/*
 * Log levels. panelio's messages carry none on the device; later trees give
 * each its level, ORVO_LEVEL(KERN_ERR) "text", with the text unchanged.
 * (orvokbd's "<6>" is 2.6.11's KERN_INFO itself.)
 */
#if LINUX_VERSION_CODE > KERNEL_VERSION(2, 6, 11)
#define ORVO_LEVEL(level)	level
#else
#define ORVO_LEVEL(level)	""
#endif

/*
 * Timers: 4.15 dropped the data word; the callback gets the timer and finds
 * its owner from it. orvo_timer_arg_t is the callback's parameter,
 * orvo_timer_owner() turns it into the structure holding the timer (on
 * 2.6.11 that is the data word the timer was set up with).
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
typedef struct timer_list *orvo_timer_arg_t;
#define orvo_timer_init(timer, fn, owner) \
	timer_setup((timer), (fn), 0)
#define orvo_timer_owner(arg, type, member) \
	container_of((arg), type, member)
#else
typedef unsigned long orvo_timer_arg_t;
#define orvo_timer_init(timer, fn, owner) do {		\
		init_timer(timer);				\
		(timer)->function = (fn);			\
		(timer)->data = (unsigned long)(owner);		\
	} while (0)
#define orvo_timer_owner(arg, type, member) ((type *)(arg))
#endif

/*
 * Re-arming. On 2.6.11 a driver sets expires and adds the timer again, and
 * panelio's scan sets its timer up afresh first (ORVO_TIMER_SETUP_ON_ARM).
 * Later trees set a timer up once and re-arm it with mod_timer: setting it
 * up again from its own callback races del_timer_sync on another processor.
 * orvo_timer_arm(timer, when) arms a timer that is set up.
 */
#if LINUX_VERSION_CODE > KERNEL_VERSION(2, 6, 11)
#define ORVO_TIMER_SETUP_ON_ARM	0
#define orvo_timer_arm(timer, when)	mod_timer((timer), (when))
#else
#define ORVO_TIMER_SETUP_ON_ARM	1
#define orvo_timer_arm(timer, when) do {		\
		(timer)->expires = (when);			\
		add_timer(timer);				\
	} while (0)
#endif

/*
 * User memory: 5.0 dropped access_ok's VERIFY_READ/VERIFY_WRITE argument.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
#define orvo_access_ok(type, addr, size) access_ok((addr), (size))
#else
#define orvo_access_ok(type, addr, size) access_ok((type), (addr), (size))
#endif

/*
 * Character devices: since 2.6.23 unregister_chrdev cannot fail and gives
 * nothing back; it then counts as success.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 23)
#define orvo_unregister_chrdev(major, name) \
	(unregister_chrdev((major), (name)), 0)
#else
#define orvo_unregister_chrdev(major, name) unregister_chrdev((major), (name))
#endif

/*
 * Input devices: up to 2.6.14 the driver embeds struct input_dev and sets it
 * up with init_input_dev; from 2.6.15 the core allocates it (which can fail),
 * registration can fail, and a device that never got registered is given
 * back with input_free_device. The driver declares its device with
 * ORVO_INPUT_DEV(name) and reaches it with orvo_input_dev(&name).
 * Registration gives 0 or a negative error everywhere.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 15)
#define ORVO_INPUT_DEV(name) struct input_dev *name
#define orvo_input_dev(field) (*(field))
#define orvo_init_input_dev(field) \
	((*(field) = input_allocate_device()) ? 0 : -ENOMEM)
#define orvo_free_input_dev(field) input_free_device(*(field))
#define orvo_input_register_device(dev) input_register_device(dev)
#else
#define ORVO_INPUT_DEV(name) struct input_dev name
#define orvo_input_dev(field) (field)
#define orvo_init_input_dev(field) (init_input_dev(field), 0)
#define orvo_free_input_dev(field) do { } while (0)
#define orvo_input_register_device(dev) (input_register_device(dev), 0)
#endif

/* 2.6.22 moved the driver's pointer from dev->private into the device model. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 22)
#define orvo_input_set_drvdata(dev, data) input_set_drvdata((dev), (data))
#else
#define orvo_input_set_drvdata(dev, data) ((dev)->private = (data))
#endif

/*
 * Registers. The device's 2.6.11 kernel reaches them by port I/O on their
 * KSEG1 addresses, which works there because its mips_io_port_base is 0.
 * Other MIPS kernels add a base of their own (Malta's points at its PCI I/O
 * space), so there the module maps the register blocks with ioremap and uses
 * MMIO.
 *
 * regwin is the test stand-in's parameter: the physical address of a window
 * that holds the blocks one page each, in orvo_board.h's order. Its default,
 * 0, maps the SoC's own blocks, which are there only on a kernel built for
 * the Au1xxx (CONFIG_MIPS_ALCHEMY; CONFIG_SOC_AU1X00 before it); elsewhere
 * the load is refused.
 *
 * orvo_regs_map(blocks) at load maps the blocks given as bits of
 * orvo_board.h's order (0, -ENODEV, -EBUSY or -ENOMEM); orvo_regs_unmap() at
 * unload. orvo_inl/orvo_outl/orvo_inb/orvo_outb take a register's KSEG1
 * address.
 */
#if LINUX_VERSION_CODE > KERNEL_VERSION(2, 6, 11)
#include <linux/ioport.h>
#include <linux/moduleparam.h>

#if defined(CONFIG_MIPS_ALCHEMY) || defined(CONFIG_SOC_AU1X00)
#define ORVO_SOC_REGS		1
#else
#define ORVO_SOC_REGS		0
#endif

static unsigned long regwin;
module_param(regwin, ulong, 0444);
MODULE_PARM_DESC(regwin, "test stand-in only: physical address of a window holding the register blocks a page each "
		 "(0: the SoC's own registers, on Au1xxx kernels alone)");

static const unsigned long orvo_block_base[ORVO_BLOCKS] = ORVO_BLOCK_BASES;
static void __iomem *orvo_block[ORVO_BLOCKS];
/* Blocks claimed until unload, as bits. */
static unsigned int orvo_block_held;

static inline phys_addr_t orvo_block_phys(unsigned int i)
{
	return regwin ? regwin + i * ORVO_BLOCK_SIZE : orvo_block_base[i] - ORVO_KSEG1;
}

static inline void orvo_regs_unmap(void)
{
	unsigned int i;

	for (i = 0; i < ORVO_BLOCKS; i++) {
		if (orvo_block[i])
			iounmap(orvo_block[i]);
		orvo_block[i] = NULL;
		if (orvo_block_held & ORVO_BLOCK_BIT(i))
			release_mem_region(orvo_block_phys(i), ORVO_BLOCK_SIZE);
	}
	orvo_block_held = 0;
}

/*
 * Each block is claimed before it is mapped. A claim fails on RAM and on a
 * range another driver holds, so a wrong regwin, or a boot without the hole
 * the stand-in lives in, stops the load before anything is written. Both
 * modules use the key lines' blocks and a claim is exclusive, so those are
 * given back once checked, letting the modules load side by side; the
 * others are held until unload.
 */
static inline int orvo_regs_map(unsigned int blocks)
{
	unsigned int i;
	phys_addr_t phys;

	if (!regwin && !ORVO_SOC_REGS) {
		printk(KERN_ERR "%s: regwin=0 names the Au1xxx's own registers, and this kernel is not built for "
		       "the Au1xxx; give regwin the stand-in window's address\n", KBUILD_MODNAME);
		return -ENODEV;
	}
	for (i = 0; i < ORVO_BLOCKS; i++) {
		if (!(blocks & ORVO_BLOCK_BIT(i)))
			continue;
		phys = orvo_block_phys(i);
		if (!request_mem_region(phys, ORVO_BLOCK_SIZE, KBUILD_MODNAME)) {
			printk(KERN_ERR "%s: the registers at %pa are RAM or another driver's; is regwin right?\n",
			       KBUILD_MODNAME, &phys);
			orvo_regs_unmap();
			return -EBUSY;
		}
		if (ORVO_BLOCKS_KEYS & ORVO_BLOCK_BIT(i))
			release_mem_region(phys, ORVO_BLOCK_SIZE);
		else
			orvo_block_held |= ORVO_BLOCK_BIT(i);
		orvo_block[i] = ioremap(phys, ORVO_BLOCK_SIZE);
		if (!orvo_block[i]) {
			orvo_regs_unmap();
			return -ENOMEM;
		}
	}
	return 0;
}

/* Every register the modules name lies in one of the blocks. */
static inline void __iomem *orvo_reg(unsigned long reg)
{
	unsigned long block = reg & ~(unsigned long)(ORVO_BLOCK_SIZE - 1);
	unsigned int i;

	for (i = 0; i < ORVO_BLOCKS - 1; i++)
		if (orvo_block_base[i] == block)
			break;
	return orvo_block[i] + (reg & (ORVO_BLOCK_SIZE - 1));
}

#define orvo_inl(reg)		readl(orvo_reg(reg))
#define orvo_inb(reg)		readb(orvo_reg(reg))
#define orvo_outl(v, reg)	writel((v), orvo_reg(reg))
#define orvo_outb(v, reg)	writeb((v), orvo_reg(reg))
#else
#define orvo_regs_map(blocks)	0
#define orvo_regs_unmap()	do { } while (0)
#define orvo_inl(reg)		inl(reg)
#define orvo_inb(reg)		inb(reg)
#define orvo_outl(v, reg)	outl((v), (reg))
#define orvo_outb(v, reg)	outb((v), (reg))
#endif

#endif
