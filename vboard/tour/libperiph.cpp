// Tour step: the device library on an in-process board, called the way an
// application calls it. The LEDs and host power go through the real
// panelio module; the battery, jack and video drivers are the board's
// models, and the display controller shows where the window went.
#include <cstdint>
#include <cstdio>
#include <string>

#include "periph.h"
#include "tour.h"
#include "vboard/run.h"
#include "vboard/machine.h"

namespace {

// The text has the form "led0=1 led1=0 led2=1 hostpower=0", which the steps below compare as a
// whole.
std::string levels(const vboard::Machine& sb) {
  return vboard::format(sb.outputs());
}

int outputs(vboard::Machine& sb) {
  int failed = KHInit() != 0;
  struct Step {
    const char* call;
    int (*run)();
    const char* expect;
  };
  // The steps build on each other, so their order matters. The first argument is a mask of LEDs: 5
  // is LEDs 0 and 2, and 3 is LEDs 0 and 1. Clearing 3 after setting 5 therefore leaves only LED 2
  // lit.
  const Step steps[] = {
      {"KHSetLedStatus(5, 1)", [] { return KHSetLedStatus(5, 1); }, "led0=1 led1=0 led2=1 hostpower=0"},
      {"KHSetHostPowerStatus(1)", [] { return KHSetHostPowerStatus(1); }, "led0=1 led1=0 led2=1 hostpower=1"},
      {"KHSetLedStatus(3, 0)", [] { return KHSetLedStatus(3, 0); }, "led0=0 led1=0 led2=1 hostpower=1"},
      {"KHSetHostPowerStatus(0)", [] { return KHSetHostPowerStatus(0); }, "led0=0 led1=0 led2=1 hostpower=0"},
  };
  for (const Step& s : steps) {
    // written() covers the whole log so far; its earlier size shows whether this step sent
    // anything. If it did not, the byte is printed as 0.
    const size_t before = vboard::written(sb.log, "/dev/panelio").size();
    int r = s.run();
    const std::vector<uint8_t> bytes = vboard::written(sb.log, "/dev/panelio");
    unsigned byte = bytes.size() > before ? bytes.back() : 0;
    int leds = -1, power = -1;
    KHGetLedStatus(&leds);
    KHGetHostPowerStatus(&power);
    std::printf("  %-24s = %d  byte 0x%02x  lines: %s  (library's mirror: LEDs %d, host power %d)\n", s.call, r, byte,
                levels(sb).c_str(), leds, power);
    // The step is judged by its result and the board's actual lines. The library's own mirror is
    // only printed.
    failed += r != 0 || levels(sb) != s.expect;
  }
  KHClose();
  return failed;
}

int battery(vboard::Machine& sb) {
  int failed = THInit() != 0;
  const struct {
    int16_t reading;
    int level;
  } readings[] = {{700, 0}, {760, 1}, {775, 2}, {800, 3}, {830, 4}};
  std::printf("  battery:");
  for (const auto& b : readings) {
    sb.ts->set_battery(b.reading);
    // -1 matches none of the expected levels, so a call that leaves the variable untouched is
    // counted as a failure.
    int level = -1;
    // The call stands on the left of ||, so level is filled in before it is compared.
    failed += THGetBatteryStatus(&level) != 0 || level != b.level;
    std::printf(" reading %d -> level %d;", b.reading, level);
  }
  std::printf("\n");
  THClose();
  return failed;
}

int jack(vboard::Machine& sb) {
  int failed = DHInit() != 0;
  sb.jack->set_status(0x00010001);
  int word = 0;
  // The word comes back as a signed int and is compared as unsigned, bit for bit.
  failed += DHGetJackStatus(&word) != 0 || unsigned(word) != 0x00010001;
  std::printf("  jack: driver holds 0x%08x, DHGetJackStatus gives 0x%08x\n", sb.jack->status(), unsigned(word));
  DHClose();
  return failed;
}

// Gives the printed request list readable labels. An unknown request becomes "?" and does not
// count as a failure.
const char* request_name(uint32_t r) {
  switch (r) {
    case 0x20007412:
      return "LCD panel off";
    case 0x20007413:
      return "LCD panel on";
    case 0x2000740B:
      return "output mode 0";
    case 0x2000740E:
      return "output mode 13";
    case 0x46FF:
      return "display controller";
    default:
      return "?";
  }
}

int video(vboard::Machine& sb) {
  int failed = FHInit("/dev/fb0") != 0;
  failed += IHInit() != 0;
  // Mode 13 comes first and mode 0 second, so the return to the LCD is tested too and the panel is
  // left on.
  for (int mode : {13, 0}) {
    // Remembers the log's length so that only requests made by this call are printed.
    const size_t before = vboard::ops(sb.log).size();
    int r = IHSetVideoMode(mode);
    std::printf("  IHSetVideoMode(%d) = %d; requests:\n", mode, r);
    const std::vector<vboard::NodeOp> ops = vboard::ops(sb.log);
    for (auto op = ops.begin() + long(before); op != ops.end(); ++op)
      std::printf("    %s  (%s)\n", vboard::format(vboard::What{*op}).c_str(), request_name(op->arg));
    const vboard::DisplayController::Window& w = sb.fb->controller().window();
    std::printf("    display controller window at (%d, %d), LCD panel %s, output mode %d\n", w.x, w.y,
                sb.video->lcd_on() ? "on" : "off", sb.video->mode());
    const bool lcd = mode == 0;
    // Mode 0 needs the window at (0, 0) with the LCD on; mode 13 needs it at (80, 104) with the
    // LCD off.
    failed += r != 0 || w.x != (lcd ? 0 : 80) || w.y != (lcd ? 0 : 104) || sb.video->lcd_on() != lcd;
  }
  IHClose();
  FHClose();
  return failed;
}

}  // namespace

// Returns the number of failed checks, so 0 means success. A failed check does not stop the tour;
// the remaining parts still run.
int tour_libperiph(const std::string& out) {
  std::printf("== Device library: libperiph %s driving the board from an application\n", libperiph_version());
  vboard::Options o;
  o.out = out + "/libperiph";
  vboard::make_dirs(o.out);
  vboard::Machine sb(o);
  int failed = 0;
  {
    // The block limits how long calls are routed to the board: the library must be used inside it,
    // and routing has ended by the time the report is made.
    vboard::Install install(sb);
    std::printf("  libperiph_init() = %d\n", libperiph_init());
    failed += outputs(sb);
    failed += battery(sb);
    failed += jack(sb);
    failed += video(sb);
  }
  sb.report();
  std::printf("  events: %s/events.txt\n", o.out.c_str());
  return failed;
}
