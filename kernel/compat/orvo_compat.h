/*
 * orvo_compat.h - where the device's 2.6.11 kernel and later trees part ways.
 *
 * The modules are written against 2.6.11, the kernel the device runs; they
 * are also built against current trees so that they stay real kernel code.
 * Each helper below is the 2.6.11 call itself on 2.6.11 and the nearest
 * equivalent from the release that changed the API onwards.
 */
#ifndef ORVO_COMPAT_H
#define ORVO_COMPAT_H

#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/timer.h>

/* Semaphores: 2.6.26 moved the header from asm/ to linux/. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
#include <linux/semaphore.h>
#else
#include <asm/semaphore.h>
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

#endif
