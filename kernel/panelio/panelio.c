/*
 * panelio - front-key scanner and output switch of the board.
 *
 * While /dev/panelio is open a kernel timer samples the eight key lines
 * every 10 ticks and queues 8-byte key records in a ring; a read takes
 * whole records out and never blocks. A write's first byte switches the
 * three LEDs and the host-power line.
 *
 * Registers are named by their KSEG1 addresses (orvo_board.h) and reached
 * through orvo_compat.h: port I/O on the device, mapped MMIO elsewhere.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>

#include "orvo_compat.h"
#include "orvo_board.h"
#include "orvo_pins.h"

#define KEY_DEVICE_NAME		"panelio"
#define KEY_DEVICE_MAJOR	250
#define KEY_SCAN_TICKS		orvo_ticks(10)

#define KEY_RING_SIZE		4096
#define KEY_RING_MASK		(KEY_RING_SIZE - 1)

#define KEY_PRESSED		1
#define KEY_HELD		2
#define KEY_RELEASED		3

/* One key is a modifier: it marks the other keys' codes. */
#define KEY_MODIFIER		ORVO_KEY_MODIFIER
#define KEY_ORDINARY		(0xFF & ~KEY_MODIFIER)

struct key_device_msg {
	u16 type;
	u16 code;
	u8 reserved[4];
};

/* Applications read these 8 bytes as they lie: the layout must not move. */
typedef char key_device_msg_layout_check[
	(sizeof(struct key_device_msg) == 8 &&
	 offsetof(struct key_device_msg, code) == 2 &&
	 offsetof(struct key_device_msg, reserved) == 4) ? 1 : -1];

struct key_device_state {
	struct timer_list timer;
	u8 modifier_down;
	u8 prev_keys;
	struct key_device_msg ring[KEY_RING_SIZE];
	u16 read_index;		/* slot taken last */
	u16 write_index;	/* slot stored last */
} __attribute__((packed));

static struct key_device_state *p_key;
/* Open files sharing the block. */
static int key_device_users;
/* 1 while a read is taking records: readers take turns without waiting. */
static int key_device_reading;
/* Records that have left the ring, taken or dropped; it never wraps in
 * practice, where read_index comes back after 4096. */
static u64 key_device_gone;

/*
 * key_device_lock, taken with interrupts masked, guards what the scan shares
 * with process context (the ring, its indices, the key state, the reading
 * flag and the count of records gone) and keeps commands whole; on the
 * device's uniprocessor kernel it is the masking alone. key_device_open_lock
 * serialises the making and removing of the block among opens and closes.
 * A read needs neither: its file is open, so the block stays put under it.
 */
static spinlock_t key_device_lock;
static orvo_mutex_t key_device_open_lock;

/* Ordinary keys in the order a scan reports them. */
static const u8 key_scan_order[] = { 8, 4, 1, 2, 16, 64, 32 };

static void key_device_timer(orvo_timer_arg_t data);

static void key_device_timer_register(unsigned long ticks)
{
	if (ORVO_TIMER_SETUP_ON_ARM)
		orvo_timer_init(&p_key->timer, key_device_timer, 0);
	orvo_timer_arm(&p_key->timer, jiffies + ticks);
}

/*
 * Copies the oldest pending record into msg without taking it.
 * Returns 1, or 0 on an empty ring (msg untouched).
 */
static int key_device_msg_peek(struct key_device_msg *msg)
{
	if (p_key->read_index == p_key->write_index)
		return 0;
	*msg = p_key->ring[(p_key->read_index + 1) & KEY_RING_MASK];
	return 1;
}

/* The oldest pending record leaves the ring, taken or dropped. */
static void key_device_msg_drop(void)
{
	p_key->read_index = (p_key->read_index + 1) & KEY_RING_MASK;
	key_device_gone++;
}

static int key_device_msg_load(struct key_device_msg *msg)
{
	if (!key_device_msg_peek(msg))
		return 0;
	key_device_msg_drop();
	return 1;
}

/* A full ring drops its oldest record to make room. */
static void key_device_msg_save(struct key_device_msg *msg)
{
	u16 next = (p_key->write_index + 1) & KEY_RING_MASK;

	if (next == p_key->read_index)
		key_device_msg_drop();
	if (p_key->modifier_down)
		msg->code |= KEY_MODIFIER;
	p_key->ring[next] = *msg;
	p_key->write_index = next;
}

static void key_device_queue(u16 type, u16 code)
{
	struct key_device_msg msg = { 0 };

	msg.type = type;
	msg.code = code;
	key_device_msg_save(&msg);
}

static void key_check(u8 mask, u8 changed, u8 down)
{
	if (changed & mask)
		key_device_queue((down & mask) ? KEY_PRESSED : KEY_RELEASED, mask);
	else if (down & mask)
		key_device_queue(KEY_HELD, mask);
}

/* Bit n set while key n is down; the lines are active low. */
static u8 key_device_keys(void)
{
	u32 sys = orvo_inl(SYS_PINSTATE);
	u32 gpio2 = orvo_inl(GPIO2_PINSTATE);

	return (u8)~((sys & KEY_LINES_SYS) | (gpio2 & KEY_LINES_GPIO2));
}

static void key_device_timer(orvo_timer_arg_t data)
{
	unsigned long flags;
	unsigned int i;
	u8 keys, down, changed;

	(void)data;
	spin_lock_irqsave(&key_device_lock, flags);

	keys = key_device_keys();

	/* The modifier flag changes before its own record is queued, so
	 * both of the modifier's records carry plain 128. */
	if ((keys & KEY_MODIFIER) && !p_key->modifier_down) {
		p_key->modifier_down = 1;
		key_device_queue(KEY_PRESSED, KEY_MODIFIER);
	} else if (!(keys & KEY_MODIFIER) && p_key->modifier_down) {
		p_key->modifier_down = 0;
		key_device_queue(KEY_RELEASED, KEY_MODIFIER);
	}

	down = keys & KEY_ORDINARY;
	changed = down ^ p_key->prev_keys;
	p_key->prev_keys = down;
	for (i = 0; i < sizeof(key_scan_order); i++)
		key_check(key_scan_order[i], changed, down);

	key_device_timer_register(KEY_SCAN_TICKS);
	spin_unlock_irqrestore(&key_device_lock, flags);
}

static void key_device_latch(unsigned long latch, int lit)
{
	u8 v = orvo_inb(latch);

	if (lit)
		v &= ~LATCH_LED_BIT;
	else
		v |= LATCH_LED_BIT;
	orvo_outb(v, latch);
}

/*
 * Bits 4-7 select LED 0, LED 1, LED 2 and host power; bits 0-3 give their
 * new values. The latches are read-modify-write, so commands must not
 * interleave: the whole command runs under the lock.
 */
static void key_device_port_write(unsigned char cmd)
{
	unsigned long flags;

	spin_lock_irqsave(&key_device_lock, flags);
	if (cmd & CMD_LED0)
		orvo_outl(LED0_LINE, (cmd & CMD_VALUE(CMD_LED0)) ? SYS_OUTPUTSET : SYS_OUTPUTCLR);
	if (cmd & CMD_LED1)
		key_device_latch(LATCH_LED1, cmd & CMD_VALUE(CMD_LED1));
	if (cmd & CMD_LED2)
		key_device_latch(LATCH_LED2, cmd & CMD_VALUE(CMD_LED2));
	if (cmd & CMD_HOST_POWER)
		orvo_outl((cmd & CMD_VALUE(CMD_HOST_POWER)) ? HOST_POWER_ON : HOST_POWER_OFF,
			  GPIO2_OUTPUT);
	spin_unlock_irqrestore(&key_device_lock, flags);
}

/*
 * One block, one queue and one scan serve every open file: the first open
 * makes them, later ones share them (a reader keeps its queue while the
 * host-power tools come and go), the last close removes them.
 */
static int key_device_open(struct inode *inode, struct file *file)
{
	struct key_device_state *state = NULL;
	unsigned long flags;
	int tried = 0;

	(void)inode;
	(void)file;
	/*
	 * The allocation may sleep, so it is made before the lock and only
	 * when no block is seen. Meanwhile another open may make the
	 * block (this one then shares it), or the last close may remove the
	 * block that was seen (this one then makes its own).
	 */
	for (;;) {
		if (!p_key && !tried) {
			tried = 1;
			state = kmalloc(sizeof(*state), GFP_KERNEL);
			if (state) {
				printk(ORVO_LEVEL(KERN_INFO) "Memory Allocation %d Bytes Scuuess!!\n",
				       (int)sizeof(*state));
				memset(state, 0, sizeof(*state));
			}
		}
		if (orvo_mutex_lock_interruptible(&key_device_open_lock)) {
			kfree(state);
			return -ERESTARTSYS;
		}
		if (p_key || tried)
			break;
		orvo_mutex_unlock(&key_device_open_lock);
	}
	if (!p_key && !state) {
		orvo_mutex_unlock(&key_device_open_lock);
		printk(ORVO_LEVEL(KERN_ERR) "Memory Allocation fail!!\n");
		return -ENOMEM;
	}
	if (!p_key) {
		if (!ORVO_TIMER_SETUP_ON_ARM)
			orvo_timer_init(&state->timer, key_device_timer, 0);
		spin_lock_irqsave(&key_device_lock, flags);
		p_key = state;
		key_device_timer_register(KEY_SCAN_TICKS);
		spin_unlock_irqrestore(&key_device_lock, flags);
		state = NULL;
	}
	key_device_users++;
	orvo_mutex_unlock(&key_device_open_lock);
	kfree(state);	/* made while another open made the block */
	printk(ORVO_LEVEL(KERN_INFO) "device %s open success!!\n", KEY_DEVICE_NAME);
	return 0;
}

static int key_device_close(struct inode *inode, struct file *file)
{
	struct key_device_state *state = NULL;
	unsigned long flags;

	(void)inode;
	(void)file;
	orvo_mutex_lock(&key_device_open_lock);
	if (p_key && --key_device_users == 0) {
		state = p_key;
		/* Not under the spinlock: a scan in progress holds it and is
		 * waited for. Until the timer is gone the scan still finds p_key. */
		del_timer_sync(&state->timer);
		spin_lock_irqsave(&key_device_lock, flags);
		p_key = NULL;
		spin_unlock_irqrestore(&key_device_lock, flags);
		kfree(state);
	}
	orvo_mutex_unlock(&key_device_open_lock);
	printk(ORVO_LEVEL(KERN_INFO) "device %s close success!!\n", KEY_DEVICE_NAME);
	return 0;
}

/*
 * count is a number of records. A read that finds another one taking
 * records returns 0 at once: it neither waits nor takes a record out from
 * under the other's copy, and a read never blocks. So between the peek and
 * the take only the scan can move the ring. Each record is peeked under the
 * lock, copied without it (the copy may fault and sleep, for as long as the
 * page takes to come in), and only then taken, so a failed copy loses
 * nothing: it ends the read with the records delivered so far, or -EFAULT
 * if there are none. A scan that overflowed the ring during the copy has
 * dropped the record already; it is then not taken a second time.
 */
static ssize_t key_device_read(struct file *file, char __user *buf,
			       size_t count, loff_t *ppos)
{
	struct key_device_msg msg;
	unsigned long flags;
	size_t n;
	u64 seen;
	int found, busy, fault = 0;

	(void)file;
	(void)ppos;
	if (count == 0)
		return 0;
	spin_lock_irqsave(&key_device_lock, flags);
	busy = key_device_reading;
	key_device_reading = 1;
	spin_unlock_irqrestore(&key_device_lock, flags);
	if (busy)
		return 0;

	for (n = 0; n < count; n++) {
		char __user *to = buf + n * sizeof(msg);

		spin_lock_irqsave(&key_device_lock, flags);
		seen = key_device_gone;
		found = key_device_msg_peek(&msg);
		spin_unlock_irqrestore(&key_device_lock, flags);
		if (!found)
			break;

		if (!orvo_access_ok(VERIFY_WRITE, to, sizeof(msg)) ||
		    copy_to_user(to, &msg, sizeof(msg))) {
			fault = 1;
			break;
		}

		spin_lock_irqsave(&key_device_lock, flags);
		if (key_device_gone == seen)
			key_device_msg_load(&msg);
		spin_unlock_irqrestore(&key_device_lock, flags);
	}

	spin_lock_irqsave(&key_device_lock, flags);
	key_device_reading = 0;
	spin_unlock_irqrestore(&key_device_lock, flags);
	return (n == 0 && fault) ? -EFAULT : (ssize_t)n;
}

/* Only the first byte is a command; the rest count as written. */
static ssize_t key_device_write(struct file *file, const char __user *buf,
				size_t count, loff_t *ppos)
{
	unsigned char cmd;

	(void)file;
	(void)ppos;
	if (count == 0)
		return 0;
	if (get_user(cmd, buf))
		return -EFAULT;
	key_device_port_write(cmd);
	return count;
}

static struct file_operations key_device_fops = {
	.owner = THIS_MODULE,
	.read = key_device_read,
	.write = key_device_write,
	.open = key_device_open,
	.release = key_device_close,
};

static int __init key_device_init(void)
{
	int result;

	/* Nothing to map on the device; elsewhere no registers, no module. */
	result = orvo_regs_map(ORVO_BLOCKS_ALL);
	if (result < 0)
		return result;

	spin_lock_init(&key_device_lock);
	orvo_mutex_init(&key_device_open_lock);
	result = register_chrdev(KEY_DEVICE_MAJOR, KEY_DEVICE_NAME, &key_device_fops);

	/* The pins are set up and host power is switched off even when the
	 * registration failed. */
	orvo_pins_setup();
	orvo_outl(STATIC_CONFIG_LATCHES, STATIC_CONFIG);
	udelay(1000);
	orvo_outl(STATIC_TIMING_LATCHES, STATIC_TIMING);
	udelay(1000);
	key_device_port_write(CMD_HOST_POWER_OFF);

	if (result < 0) {
		printk(ORVO_LEVEL(KERN_ERR) "register chardev %s fail!!\n", KEY_DEVICE_NAME);
		orvo_regs_unmap();
		return result;
	}
	printk(ORVO_LEVEL(KERN_INFO) "register chardev %s success!!\n", KEY_DEVICE_NAME);
	return 0;
}

static void __exit key_device_exit(void)
{
	if (orvo_unregister_chrdev(KEY_DEVICE_MAJOR, KEY_DEVICE_NAME) < 0)
		printk(ORVO_LEVEL(KERN_ERR) "unregister chardev %s fail!!\n", KEY_DEVICE_NAME);
	else
		printk(ORVO_LEVEL(KERN_INFO) "unregister chardev %s sucess!!\n", KEY_DEVICE_NAME);
	orvo_regs_unmap();
}

module_init(key_device_init);
module_exit(key_device_exit);

MODULE_LICENSE("Dual BSD/GPL");
