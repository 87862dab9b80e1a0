/* keylight: an application as a developer for the device writes one. It
 * prints each key /dev/panelio reports and keeps LED 0 lit while "enter"
 * is held, through libperiph. Its scenario (keylight.scenario) runs it on
 * the virtual board. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "periph.h"

/* panelio's key word has one bit a key; enter's is bit 4. */
#define ENTER 0x10

int main(void) {
  unsigned char rec[8];
  int keys = open("/dev/panelio", O_RDONLY | O_NONBLOCK);
  if (keys < 0 || KHInit() < 0) {
    perror("keylight: /dev/panelio");
    return 1;
  }
  printf("keylight: ready\n");
  fflush(stdout);
  for (;;) {
    /* panelio counts what it hands out in 8-byte records, not bytes. */
    while (read(keys, rec, sizeof rec) == 1) {
      const unsigned type = rec[0] | rec[1] << 8, code = rec[2] | rec[3] << 8;
      printf("keylight: key 0x%02x %s\n", code, type == 1 ? "pressed" : type == 3 ? "released" : "held");
      fflush(stdout);
      if (code == ENTER && type != 2 && KHSetLedStatus(1, type == 1) < 0) {
        printf("keylight: LED 0 cannot be set\n");
        return 2;
      }
    }
    /* The keys are scanned every 100 ms: looking five times as often
     * misses nothing. */
    usleep(20000);
  }
}
