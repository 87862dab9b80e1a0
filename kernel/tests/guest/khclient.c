/*
 * khclient - switches outputs through libperiph's KH family, as an
 * application on the device does: khclient MASK ON [MASK ON]...
 * Prints "K <mask> <on> <result> <leds> <host>" per call, the last two being
 * the library's mirror afterwards.
 */
#include <stdio.h>
#include <stdlib.h>

#include "periph.h"

int main(int argc, char **argv)
{
	int i, leds = -1, host = -1, status = 0;

	if (argc < 3 || argc % 2 == 0) {
		fprintf(stderr, "usage: khclient MASK ON [MASK ON]...\n");
		return 2;
	}
	if (KHInit()) {
		fprintf(stderr, "khclient: KHInit failed\n");
		return 1;
	}
	for (i = 1; i + 1 < argc; i += 2) {
		int mask = (int)strtol(argv[i], NULL, 0);
		int on = (int)strtol(argv[i + 1], NULL, 0);
		int r = KHSetLedStatus(mask, on);

		KHGetLedStatus(&leds);
		KHGetHostPowerStatus(&host);
		printf("K %d %d %d %d %d\n", mask, on, r, leds, host);
		status |= r != 0;
	}
	return KHClose() || status;
}
