/*
 * Port I/O. As on the device, a port number is an offset from
 * mips_io_port_base; the board takes the base off again and hands the
 * address to its bus.
 */
#ifndef _VK_ASM_IO_H
#define _VK_ASM_IO_H

#include "linux/types.h"
#include "asm/addrspace.h"

__VK_C_BEGIN
extern const unsigned long mips_io_port_base;
u32 __vk_io_read(unsigned long addr, unsigned int width);
void __vk_io_write(unsigned long addr, unsigned int width, u32 value);
__VK_C_END

static inline u8 inb(unsigned long port)
{
	return (u8)__vk_io_read(mips_io_port_base + port, 1);
}

static inline u16 inw(unsigned long port)
{
	return (u16)__vk_io_read(mips_io_port_base + port, 2);
}

static inline u32 inl(unsigned long port)
{
	return __vk_io_read(mips_io_port_base + port, 4);
}

static inline void outb(u8 value, unsigned long port)
{
	__vk_io_write(mips_io_port_base + port, 1, value);
}

static inline void outw(u16 value, unsigned long port)
{
	__vk_io_write(mips_io_port_base + port, 2, value);
}

static inline void outl(u32 value, unsigned long port)
{
	__vk_io_write(mips_io_port_base + port, 4, value);
}

#endif
