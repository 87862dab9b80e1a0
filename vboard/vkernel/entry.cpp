// The C entry points the modules call, each forwarding to the installed
// kernel's part that owns it. Entering offers the pending tick a place to
// land; no model lock is held here.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "asm/io.h"
#include "asm/system.h"
#include "asm/uaccess.h"
#include "linux/delay.h"
#include "linux/input.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "vboard/installed.h"
#include "vkernel/kernel.h"

using vkernel::Kernel;

namespace {

// Aborting here means the entry points never have to deal with a missing kernel.
Kernel& installed() {
  Kernel* k = vboard::Installed<Kernel>::get();
  if (k == nullptr) {
    std::fputs("vkernel: a module called the kernel while no kernel is installed\n", stderr);
    std::abort();
  }
  return *k;
}

// The tick is offered before the call's own work, so a due timer's callback may already have run
// by the time, say, del_timer looks at its timer.
Kernel& enter() {
  Kernel& k = installed();
  k.time().interruptible_point();
  return k;
}

}  // namespace

extern "C" {

// Any value will do: the accessors add it and the bus side takes it off.
const unsigned long mips_io_port_base = 0x10000000UL;

// Reading it is no kernel call: the pending tick does not land here.
unsigned long __vk_jiffies(void) { return installed().time().jiffies(); }

// Returns the full formatted length, or 0 when formatting fails, in which case nothing is printed.
int printk(const char* fmt, ...) {
  Kernel& k = enter();
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf consumes ap, so a second pass over the arguments needs its own copy.
  va_copy(again, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  // The length n leaves out the terminator: 255 characters still fit the buffer, while 256 take
  // the heap path with 257 bytes.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    k.print(std::string(small, static_cast<size_t>(n)));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    k.print(std::string(big.data(), static_cast<size_t>(n)));
  }
  va_end(again);
  va_end(ap);
  return n < 0 ? 0 : n;
}

void* kmalloc(size_t size, int flags) { return enter().memory().kmalloc(size, flags); }
// A due timer that lives inside this block can still run on entry, before the block is freed.
void kfree(const void* objp) { enter().memory().kfree(objp); }

void init_timer(struct timer_list* timer) { enter().time().init_timer(timer); }
void add_timer(struct timer_list* timer) { enter().time().add_timer(timer); }
int mod_timer(struct timer_list* timer, unsigned long expires) { return enter().time().mod_timer(timer, expires); }
int del_timer(struct timer_list* timer) { return enter().time().del_timer(timer); }
int del_timer_sync(struct timer_list* timer) { return enter().time().del_timer_sync(timer); }

// A pending tick can land on entry, before the masking takes effect, so data read before this call
// may have changed once it returns.
unsigned long __vk_irq_save(void) { return enter().sched().irq_save(); }
// If interrupts are masked on entry, a waiting tick cannot land in enter; the unmasking itself is
// its next chance.
void __vk_irq_restore(unsigned long flags) { enter().sched().irq_restore(flags); }
void __vk_irq_disable(void) { enter().sched().irq_disable(); }
void __vk_irq_enable(void) { enter().sched().irq_enable(); }
int __vk_irqs_disabled(void) { return enter().sched().irqs_masked() ? 1 : 0; }

void __vk_spin_lock(spinlock_t* lock) { enter().sched().spin_lock(lock); }
void __vk_spin_unlock(spinlock_t* lock) { enter().sched().spin_unlock(lock); }

void down(struct semaphore* sem) { enter().sched().down(sem); }
int down_interruptible(struct semaphore* sem) { return enter().sched().down_interruptible(sem); }
int down_trylock(struct semaphore* sem) { return enter().sched().down_trylock(sem); }
void up(struct semaphore* sem) { enter().sched().up(sem); }

void udelay(unsigned long usecs) { enter().ports().udelay(usecs); }
// mdelay(20) asks for 20000 microseconds. The product wraps once msecs exceeds the largest
// unsigned long divided by 1000.
void mdelay(unsigned long msecs) { enter().ports().udelay(msecs * 1000UL); }

// The width is in bytes, and addr still includes mips_io_port_base: inb(0x10) arrives here as
// 0x10000010 with width 1.
u32 __vk_io_read(unsigned long addr, unsigned int width) { return enter().ports().read(addr, width); }
void __vk_io_write(unsigned long addr, unsigned int width, u32 value) { enter().ports().write(addr, width, value); }

// A result of 1 does not promise that a copy will succeed: an unmapped range passes this check and
// only stops the copy, so callers must still check what the copy returns.
int __vk_access_ok(int type, const void* addr, unsigned long size) {
  (void)type;  // the model's user memory is alike for reading and writing
  return enter().user().allowed(addr, size) ? 1 : 0;
}
unsigned long copy_to_user(void* to, const void* from, unsigned long n) { return enter().user().copy_to(to, from, n); }
unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
  return enter().user().copy_from(to, from, n);
}

// With major 0 a positive result is the major that was assigned; with a fixed major success is 0.
// Callers should therefore test for a negative value, not for non-zero.
int register_chrdev(unsigned int major, const char* name, struct file_operations* fops) {
  return enter().chrdevs().register_chrdev(major, name, fops);
}
int unregister_chrdev(unsigned int major, const char* name) { return enter().chrdevs().unregister_chrdev(major, name); }

void input_register_device(struct input_dev* dev) { enter().input().register_device(dev); }
void input_unregister_device(struct input_dev* dev) { enter().input().unregister_device(dev); }
void input_event(struct input_dev* dev, unsigned int type, unsigned int code, int value) {
  enter().input().event(dev, type, code, value);
}

}  // extern "C"
