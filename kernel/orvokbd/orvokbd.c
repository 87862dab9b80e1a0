/*
 * orvokbd - the board's front keys as the input device "Orvo Keyboard".
 *
 * A kernel timer samples the eight key lines every 20 ticks and reports
 * each key under its Linux key code. A key found down is reported pressed;
 * found down again at the next scan it is reported released and pressed
 * once more, so a held key comes back every 20 ticks. Every scan ends with
 * a sync report.
 *
 * The lines are those panelio reads; the two modules share no state and
 * either can be loaded with or without the other.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/input.h>
#include <linux/interrupt.h>

#include "orvo_compat.h"
#include "orvo_board.h"
#include "orvo_pins.h"

#define ORVOKBD_KEYS		ORVO_KEYS
#define ORVOKBD_SCAN_TICKS	orvo_ticks(20)
#define ORVOKBD_ALL_UP		0xFF

/* By bit of the key word (orvo_board.h). */
static const unsigned char orvokbd_keycode[ORVOKBD_KEYS] = ORVO_KEY_CODES;

struct orvokbd_dev {
	unsigned char keycode[ORVOKBD_KEYS];	/* the device's key code table */
	ORVO_INPUT_DEV(dev);
	unsigned char state[ORVOKBD_KEYS];	/* 1 while reported down */
	struct timer_list timer;
};

static struct orvokbd_dev *orvokbd;

/* Keys the last scan with any key down found down. */
static int num_pressed;

static void orvokbd_timer(orvo_timer_arg_t data)
{
	struct orvokbd_dev *kbd = orvo_timer_owner(data, struct orvokbd_dev, timer);
	struct input_dev *dev = orvo_input_dev(&kbd->dev);
	unsigned long flags;
	unsigned char word;
	u32 sys, gpio2;
	int n;

	/* Masked, as on the device, but under no lock: the scan shares its
	 * state only with load, which arms the timer after setting everything
	 * up, and unload, which deletes the timer (waiting for a running scan)
	 * before tearing anything down. */
	local_irq_save(flags);

	/* Not inverted: a 0 bit is a key that is down. */
	sys = orvo_inl(SYS_PINSTATE);
	gpio2 = orvo_inl(GPIO2_PINSTATE);
	word = (unsigned char)((sys & KEY_LINES_SYS) | (gpio2 & ~KEY_LINES_SYS));

	if (word != ORVOKBD_ALL_UP) {
		num_pressed = 0;
		for (n = 0; n < ORVOKBD_KEYS; n++) {
			if (!(word & (1 << n))) {
				num_pressed++;
				if (kbd->state[n])
					input_report_key(dev, kbd->keycode[n], 0);
				input_report_key(dev, kbd->keycode[n], 1);
				kbd->state[n] = 1;
			} else {
				if (kbd->state[n])
					input_report_key(dev, kbd->keycode[n], 0);
				kbd->state[n] = 0;
			}
		}
	} else if (num_pressed) {
		for (n = 0; n < ORVOKBD_KEYS; n++) {
			if (kbd->state[n]) {
				input_report_key(dev, kbd->keycode[n], 0);
				kbd->state[n] = 0;
			}
		}
		num_pressed = 0;
	}
	input_sync(dev);

	orvo_timer_arm(&kbd->timer, jiffies + ORVOKBD_SCAN_TICKS);
	local_irq_restore(flags);
}

static int __init orvokbd_init(void)
{
	struct input_dev *dev;
	int err;
	int n;

	printk(KERN_INFO " orvokbd_init \n");

	/* Nothing to map on the device; elsewhere no registers, no module. */
	err = orvo_regs_map(ORVO_BLOCKS_KEYS);
	if (err)
		return err;
	orvokbd = kmalloc(sizeof(*orvokbd), GFP_KERNEL);
	if (!orvokbd) {
		orvo_regs_unmap();
		return -ENOMEM;
	}
	memset(orvokbd, 0, sizeof(*orvokbd));
	/* Only trees that allocate the input device can fail here. */
	if (orvo_init_input_dev(&orvokbd->dev)) {
		kfree(orvokbd);
		orvokbd = NULL;
		orvo_regs_unmap();
		return -ENOMEM;
	}
	orvo_timer_init(&orvokbd->timer, orvokbd_timer, orvokbd);
	/* Zero at every load, also where the module's data outlives an unload. */
	num_pressed = 0;

	dev = orvo_input_dev(&orvokbd->dev);
	dev->name = "Orvo Keyboard";
	dev->phys = "orvokbd/input";
	dev->id.bustype = BUS_XTKBD;
	dev->id.vendor = 0x0001;
	dev->id.product = 0x0001;
	dev->id.version = 0x0100;
	orvo_input_set_drvdata(dev, orvokbd);
	set_bit(EV_KEY, dev->evbit);
	set_bit(EV_LED, dev->evbit);
	set_bit(EV_REP, dev->evbit);
	/* Set here, so the core leaves repeating to the scan. */
	dev->rep[REP_DELAY] = 200;
	dev->rep[REP_PERIOD] = 200;
	memcpy(orvokbd->keycode, orvokbd_keycode, sizeof(orvokbd->keycode));
	dev->keycode = orvokbd->keycode;
	dev->keycodesize = sizeof(orvokbd->keycode[0]);
	dev->keycodemax = ORVOKBD_KEYS;
	for (n = 0; n < ORVOKBD_KEYS; n++)
		if (orvokbd->keycode[n])
			set_bit(orvokbd->keycode[n], dev->keybit);

	/* The set-up panelio makes, less its static bus, its waits and its
	 * output command: GPIO2 bit 8 becomes an output at its present level. */
	orvo_pins_setup();

	/* Registration cannot fail on 2.6.11; later trees may refuse it. */
	err = orvo_input_register_device(dev);
	if (err) {
		orvo_free_input_dev(&orvokbd->dev);
		kfree(orvokbd);
		orvokbd = NULL;
		orvo_regs_unmap();
		return err;
	}

	orvo_timer_arm(&orvokbd->timer, jiffies + ORVOKBD_SCAN_TICKS);

	printk(KERN_INFO "input: %s, phys %s  attached\n", dev->name, dev->phys);
	return 0;
}

static void __exit orvokbd_exit(void)
{
	del_timer_sync(&orvokbd->timer);
	input_unregister_device(orvo_input_dev(&orvokbd->dev));
	kfree(orvokbd);
	orvokbd = NULL;
	orvo_regs_unmap();
}

module_init(orvokbd_init);
module_exit(orvokbd_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Orvo buttons and jogkey driver");
