/*
 * Gives drivers the inode, file and callback types of a character device, plus the packing of
 * major and minor into one device number.
 */
#ifndef _VK_LINUX_FS_H
#define _VK_LINUX_FS_H

#include "linux/types.h"
#include "linux/compiler.h"

struct module;

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
/* MKDEV(10, 3) is 0xa00003. The minor is not masked, so one above MINORMASK would spill into the
   major. */
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

#define FMODE_READ 1
#define FMODE_WRITE 2

struct inode {
	__kernel_dev_t i_rdev;
};

struct file_operations;

struct file {
	const struct file_operations *f_op;
	unsigned int f_flags;
	unsigned int f_mode;
	loff_t f_pos;
	void *private_data;
};

/* The model skips a null open or release, and answers -EINVAL for a null read or write. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

__VK_C_BEGIN
int register_chrdev(unsigned int major, const char *name, struct file_operations *fops);
int unregister_chrdev(unsigned int major, const char *name);
__VK_C_END

static inline unsigned iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

static inline unsigned imajor(const struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}

#endif
