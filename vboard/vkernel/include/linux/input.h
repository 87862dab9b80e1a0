/*
 * The input layer as 2.6.11 has it: the driver embeds its struct input_dev,
 * sets it up with init_input_dev, fills in its fields and bit arrays and
 * registers it; registration cannot fail. Reports go through input_event,
 * and the core decides what readers of the event interface receive.
 *
 * The core keeps its per-device state (key bitmap, sync flag, the repeat
 * timer) inside the driver's struct, so freeing a registered device is
 * freeing the core's state too.
 */
#ifndef _VK_LINUX_INPUT_H
#define _VK_LINUX_INPUT_H

#include "linux/types.h"
#include "linux/list.h"
#include "linux/timer.h"
#include "linux/bitops.h"
#include "linux/time.h"

/* What a reader of the event interface gets, one record per event. */
struct input_event {
	struct timeval time;
	__u16 type;
	__u16 code;
	__s32 value;
};

#define EV_SYN			0x00
#define EV_KEY			0x01
#define EV_REL			0x02
#define EV_ABS			0x03
#define EV_MSC			0x04
#define EV_LED			0x11
#define EV_SND			0x12
#define EV_REP			0x14
#define EV_MAX			0x1f

#define SYN_REPORT		0
#define SYN_CONFIG		1

/* The key codes of the board's keys. */
#define KEY_TAB			15
#define KEY_ENTER		28
#define KEY_SPACE		57
#define KEY_UP			103
#define KEY_LEFT		105
#define KEY_RIGHT		106
#define KEY_DOWN		108
#define KEY_POWER		116
#define KEY_MAX			0x1ff

#define LED_MAX			0x0f

#define REP_DELAY		0x00
#define REP_PERIOD		0x01
#define REP_MAX			0x01

#define BUS_XTKBD		0x12

#define NBITS(x)		(((x) / BITS_PER_LONG) + 1)

struct input_id {
	__u16 bustype;
	__u16 vendor;
	__u16 product;
	__u16 version;
};

struct input_dev {
#ifdef __cplusplus
	void *private_;		/* a keyword there; same slot */
#else
	void *private;
#endif
	char *name;
	char *phys;
	struct input_id id;

	unsigned long evbit[NBITS(EV_MAX)];
	unsigned long keybit[NBITS(KEY_MAX)];
	unsigned long ledbit[NBITS(LED_MAX)];

	unsigned int keycodemax;
	unsigned int keycodesize;
	void *keycode;

	/* The core's. A driver that sets rep[] before registering runs its
	 * own repeat; left at 0 the core repeats held keys itself. */
	unsigned int repeat_key;
	struct timer_list timer;
	int sync;
	int rep[REP_MAX + 1];
	unsigned long key[NBITS(KEY_MAX)];
	unsigned long led[NBITS(LED_MAX)];

	struct list_head h_list;
	struct list_head node;
};

static inline void init_input_dev(struct input_dev *dev)
{
	INIT_LIST_HEAD(&dev->h_list);
	INIT_LIST_HEAD(&dev->node);
}

__VK_C_BEGIN
void input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
__VK_C_END

static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, EV_KEY, code, !!value);
}

static inline void input_sync(struct input_dev *dev)
{
	input_event(dev, EV_SYN, SYN_REPORT, 0);
}

#endif
