/*
 * Maps an address to its uncached KSEG1 alias on MIPS.
 */
#ifndef _VK_ASM_ADDRSPACE_H
#define _VK_ASM_ADDRSPACE_H

#define KSEG0 0x80000000UL
#define KSEG1 0xa0000000UL
#define KSEG1ADDR(a) ((((unsigned long)(a)) & 0x1fffffffUL) | KSEG1)

#endif
