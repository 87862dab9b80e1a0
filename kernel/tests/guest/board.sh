# board.sh - generated from vboard/board/include/vboard/board.h by
# orvo_board_gen; do not edit. Regenerate with
#   cmake --build build/dev --target board_files
# The stand-in window from $W: one page per register block, in
# orvo_board.h's order, and the registers the guest reads and writes.
BLOCK_SIZE=0x1000 BLOCKS=4
SYS=$((W + 0x0000))
GPIO2=$((W + 0x1000))
STATIC=$((W + 0x2000))
LATCH=$((W + 0x3000))
SYS_PINFUNC=$((SYS + 0x02C))
SYS_TRISTATE=$((SYS + 0x100))
SYS_OUTPUTSET=$((SYS + 0x108))
SYS_OUTPUTCLR=$((SYS + 0x10C))
SYS_PINSTATE=$((SYS + 0x110))
GPIO2_DIR=$((GPIO2 + 0x00))
GPIO2_OUTPUT=$((GPIO2 + 0x08))
GPIO2_PINSTATE=$((GPIO2 + 0x0C))
GPIO2_INTEN=$((GPIO2 + 0x10))
GPIO2_ENABLE=$((GPIO2 + 0x14))
STATIC_CONFIG=$((STATIC + 0x10))
STATIC_TIMING=$((STATIC + 0x14))
LATCH_LED2=$((LATCH + 0x08))
LATCH_LED1=$((LATCH + 0x88))
LED0_LINE=0x00080000
