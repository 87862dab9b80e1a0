/*
 * orvo_board.h - generated from vboard/board/include/vboard/board.h by
 * orvo_board_gen; do not edit. Regenerate with
 *   cmake --build build/dev --target board_files
 *
 * The board as both kernel modules see it: where its registers are, which
 * lines carry the keys and the outputs, and the values the pin set-up
 * writes. Plain constants, so C and C++ can share them.
 *
 * Registers are named by their KSEG1 address, which is the port number the
 * device's 2.6.11 kernel hands to inl/outl. Other kernels map the blocks
 * below instead (orvo_compat.h).
 */
#ifndef ORVO_BOARD_H
#define ORVO_BOARD_H

/*
 * The register blocks, each one page. A stand-in window (a module parameter
 * on kernels that map the registers) holds them one after another, in this
 * order, each at its page's offset.
 */
#define ORVO_BLOCK_SIZE		0x1000
#define ORVO_BLOCK_SYS		0xB1900000	/* system GPIO */
#define ORVO_BLOCK_GPIO2	0xB1700000	/* GPIO2 */
#define ORVO_BLOCK_STATIC	0xB4001000	/* static-bus chip selects */
#define ORVO_BLOCK_LATCH	0xBA000000	/* board latches */
#define ORVO_BLOCKS		4
#define ORVO_BLOCK_BASES \
	{ ORVO_BLOCK_SYS, ORVO_BLOCK_GPIO2, ORVO_BLOCK_STATIC, ORVO_BLOCK_LATCH }
/* Blocks as bits of that order: panelio uses all of them, orvokbd those
 * that carry the key lines (both modules set those up and read them). */
#define ORVO_BLOCK_BIT(i)	(1u << (i))
#define ORVO_BLOCKS_KEYS	(ORVO_BLOCK_BIT(0) | ORVO_BLOCK_BIT(1))
#define ORVO_BLOCKS_ALL		(ORVO_BLOCK_BIT(ORVO_BLOCKS) - 1)
#define ORVO_KSEG1		0xA0000000

/* system GPIO, 32 bits */
#define SYS_PINFUNC		(ORVO_BLOCK_SYS + 0x02C)
#define SYS_TRISTATE		(ORVO_BLOCK_SYS + 0x100)
#define SYS_OUTPUTSET		(ORVO_BLOCK_SYS + 0x108)
#define SYS_OUTPUTCLR		(ORVO_BLOCK_SYS + 0x10C)
#define SYS_PINSTATE		(ORVO_BLOCK_SYS + 0x110)
/* GPIO2, 32 bits */
#define GPIO2_DIR		(ORVO_BLOCK_GPIO2 + 0x00)
#define GPIO2_OUTPUT		(ORVO_BLOCK_GPIO2 + 0x08)
#define GPIO2_PINSTATE		(ORVO_BLOCK_GPIO2 + 0x0C)
#define GPIO2_INTEN		(ORVO_BLOCK_GPIO2 + 0x10)
#define GPIO2_ENABLE		(ORVO_BLOCK_GPIO2 + 0x14)
/* static-bus chip selects, 32 bits */
#define STATIC_CONFIG		(ORVO_BLOCK_STATIC + 0x10)
#define STATIC_TIMING		(ORVO_BLOCK_STATIC + 0x14)
/* board latches, 8 bits */
#define LATCH_LED2		(ORVO_BLOCK_LATCH + 0x08)
#define LATCH_LED1		(ORVO_BLOCK_LATCH + 0x88)

/* Key word bit n is key n: left, right, down, up, enter, space, tab, power.
 * It is line n of the block that carries it; panelio's records carry the
 * bit, orvokbd reports the Linux key code. */
#define KEY_LINES_SYS		0x03
#define KEY_LINES_GPIO2		0xFC
#define ORVO_KEYS		8
#define ORVO_KEY_CODES		{ KEY_LEFT, KEY_RIGHT, KEY_DOWN, KEY_UP, KEY_ENTER, KEY_SPACE, KEY_TAB, KEY_POWER }
#define ORVO_KEY_MODIFIER	0x80	/* marks the other keys' codes */

/* Outputs: LED 0 is a line of system GPIO, host power one of GPIO2
 * (set through its write-enable half); LEDs 1 and 2 are lit by a low bit
 * of their latch. */
#define LED0_LINE		0x00080000	/* system GPIO 19 */
#define LATCH_LED_BIT		0x02
#define HOST_POWER_ON		0x01000100	/* enable bit 8, bit 8 high */
#define HOST_POWER_OFF		0x01000000	/* enable bit 8, bit 8 low */

/* Command byte: bits 4-7 select LED0, LED1, LED2, HOST_POWER;
 * bits 0-3 are their new values. */
#define CMD_LED0		0x10
#define CMD_LED1		0x20
#define CMD_LED2		0x40
#define CMD_HOST_POWER		0x80
#define CMD_OUTPUTS		4
#define CMD_SELECT_SHIFT	4
#define CMD_VALUE(select)	((select) >> CMD_SELECT_SHIFT)
#define CMD_HOST_POWER_ON	(CMD_HOST_POWER | CMD_VALUE(CMD_HOST_POWER))
#define CMD_HOST_POWER_OFF	CMD_HOST_POWER

/* Pin set-up: pin functions 7, 15 and 30 off; key lines in, host power
 * out; no GPIO2 interrupts from the key lines and host power; the chip
 * select timing for the latches. */
#define PINFUNC_KEEP		0xBFFF7F7F
#define TRISTATE_KEY_INPUTS	0x03
#define GPIO2_DIR_KEEP		0xFFFFFF03
#define GPIO2_DIR_OUTPUTS	0x100
#define GPIO2_INTEN_KEEP	0xFFFFFE03
#define GPIO2_ENABLE_KEEP	0x02
#define GPIO2_ENABLE_ON		0x01
#define STATIC_CONFIG_LATCHES	0xFE2C00C0
#define STATIC_TIMING_LATCHES	0xFFFFFFDD

#endif
