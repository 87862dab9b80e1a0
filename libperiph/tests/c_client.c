/*
 * An application written in C against the installed header. Without
 * arguments it checks what needs no device: the values every global has in
 * a fresh process, the model code, the version and the power refusals. With
 * "board" it then drives the LEDs and host power, for a run on the virtual
 * board. Prints each failed check and exits 1 if there was one.
 */
#include <stdio.h>
#include <string.h>

#include "periph.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    printf("FAIL: %s\n", what);
    ++failures;
  }
}

static void fresh_process(void) {
  int level = 7;

  check(target == 0, "target is 0 at load");
  check(FBDrv == -1 && Panelio == -1 && TouchDrv == -1 && DetectDrv == -1 && I2CDrv == -1,
        "every descriptor is -1 at load");
  check(FBBrightness == -1, "FBBrightness is -1 at load");
  check(CurrentData == 0, "CurrentData is 0 at load");
  check(strcmp(libperiph_version(), "0.3") == 0, "version 0.3");
  check(gettarget() == 3, "model code 3");
  check(poweroff() == -1, "no poweroff before libperiph_init");
  check(reboot() == -1, "no reboot before libperiph_init");
  check(libperiph_init() == 3 && target == 3, "libperiph_init stores 3");
  check(reboot() == -1, "Pelo cannot reboot");
  pelo_reboot();
  check(FHInit("/nonexistent/fb") == -1 && FBDrv == -1, "a failed FHInit leaves -1");
  check(FHGetLcdBacklight(&level) == -1 && level == 7, "FH refuses while not open");
}

static void on_board(void) {
  int leds = -1, power = -1;

  check(KHInit() == 0, "KHInit");
  check(KHGetLedStatus(&leds) == 0 && leds == 0, "a fresh process knows its LEDs as off");
  check(KHGetHostPowerStatus(&power) == 0 && power == 0, "a fresh process knows host power as off");
  check(KHSetLedStatus(5, 1) == 0, "LEDs 0 and 2 on");
  check(KHSetHostPowerStatus(1) == 0, "host power on");
  check(KHGetLedStatus(&leds) == 0 && leds == 5, "mirror shows LEDs 0 and 2");
  check(KHGetHostPowerStatus(&power) == 0 && power == 1, "mirror shows host power");
  check(KHClose() == 0, "KHClose");
}

int main(int argc, char** argv) {
  fresh_process();
  if (argc > 1 && strcmp(argv[1], "board") == 0) on_board();
  printf("%d failure(s)\n", failures);
  return failures ? 1 : 0;
}
