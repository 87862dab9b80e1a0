/* A second module with the same static names, to show two can share a program. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>

static int __init mod_init(void)
{
	printk("vktest2 loaded\n");
	return 0;
}

static void __exit mod_exit(void)
{
	printk("vktest2 gone\n");
}

module_init(mod_init);
module_exit(mod_exit);
MODULE_LICENSE("Dual BSD/GPL");
