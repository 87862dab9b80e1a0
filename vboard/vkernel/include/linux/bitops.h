/*
 * Bit arrays of unsigned longs, bit 0 in the lowest bit of the first word.
 * One processor and no preemption inside a module's call, so plain
 * read-modify-write is as good as the device's atomic forms.
 */
#ifndef _VK_LINUX_BITOPS_H
#define _VK_LINUX_BITOPS_H

#define BITS_PER_LONG (__SIZEOF_LONG__ * 8)

static inline void set_bit(int nr, volatile unsigned long *addr)
{
	addr[nr / BITS_PER_LONG] |= 1UL << (nr % BITS_PER_LONG);
}

static inline void clear_bit(int nr, volatile unsigned long *addr)
{
	addr[nr / BITS_PER_LONG] &= ~(1UL << (nr % BITS_PER_LONG));
}

static inline void change_bit(int nr, volatile unsigned long *addr)
{
	addr[nr / BITS_PER_LONG] ^= 1UL << (nr % BITS_PER_LONG);
}

static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	return (int)((addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1UL);
}

#endif
