/*
 * A small module for the kernel model's own tests: a one-byte character
 * device on major 240 and a timer, written as a driver would.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/timer.h>
#include <asm/uaccess.h>

#define VKTEST_MAJOR 240

/* Knobs for the tests. */
int vktest_fail_init;
int vktest_opens;
int vktest_ticks;

static unsigned char stored;
static struct timer_list ticker;

/* Re-arms itself on every run: entered at jiffies 105, it queues the next run for 110, until
   mod_exit deletes the timer. */
static void tick(unsigned long data)
{
	(void)data;
	vktest_ticks++;
	ticker.expires = jiffies + 5;
	add_timer(&ticker);
}

static int dev_open(struct inode *inode, struct file *file)
{
	(void)file;
	/* Refused before the count goes up, so a failed open leaves vktest_opens unchanged. */
	if (iminor(inode) == 9)
		return -ENODEV;
	vktest_opens++;
	return 0;
}

static int dev_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	vktest_opens--;
	return 0;
}

/* A non-empty read gives the one stored byte whatever the position or count, so a reader looping
   for end of file never gets a 0. */
static ssize_t dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)file;
	if (count == 0)
		return 0;
	if (put_user(stored, buf))
		return -EFAULT;
	(*ppos)++;
	return 1;
}

static ssize_t dev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned char c;

	(void)file;
	(void)ppos;
	if (count == 0)
		return 0;
	if (get_user(c, buf))
		return -EFAULT;
	/* Just the first byte is kept, though the full count is returned: writing abc stores a and
	   returns 3. */
	stored = c;
	return count;
}

static struct file_operations dev_fops = {
	.owner = THIS_MODULE,
	.read = dev_read,
	.write = dev_write,
	.open = dev_open,
	.release = dev_release,
};

static int __init mod_init(void)
{
	int r;

	if (vktest_fail_init)
		return -EIO;
	/* Registering before the timer is armed means a failure here has nothing to undo. */
	r = register_chrdev(VKTEST_MAJOR, "vktest", &dev_fops);
	if (r < 0)
		return r;
	init_timer(&ticker);
	ticker.function = tick;
	ticker.expires = jiffies + 5;
	add_timer(&ticker);
	printk(KERN_INFO "vktest loaded\n");
	return 0;
}

static void __exit mod_exit(void)
{
	/* The timer re-arms itself, so it must be stopped before the module's code and ticker go away. */
	del_timer_sync(&ticker);
	unregister_chrdev(VKTEST_MAJOR, "vktest");
}

module_init(mod_init);
module_exit(mod_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kernel model test module");
