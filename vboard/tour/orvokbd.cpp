// Tour step: the input module. orvokbd is loaded beside panelio on an
// in-process board, and the key presses of the panelio step are made again:
// an application reading /dev/panelio gets panelio's records, a reader of
// the input device gets orvokbd's events as the input core passes them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tour.h"
#include "vboard/board.h"
#include "vboard/run.h"
#include "vboard/machine.h"
#include "vkernel/kernel.h"

// Checks that two drivers watching the same keys each report them in their own way. One loop
// changes the key state, moves the virtual clock and then drains both the character device and the
// input reader, so the output of a step belongs to that step alone. Formatted input events pile up
// in a list that must equal a fixed transcript, while panelio's records are printed but not
// compared.
VK_DECLARE_MODULE(orvokbd)

namespace {

const char* key_name(unsigned code) {
  for (const vboard::board::Key& k : vboard::board::kKeys)
    if (code == k.input) return k.input_name.data();
  return "?";
}

// One event as evtest prints it.
std::string describe(const vkernel::InputEvent& e) {
  // A value of 2, the core's own key repeat, would also read as "pressed", but the number printed
  // before it still tells the two apart.
  char line[96];
  if (e.type == EV_SYN)
    std::snprintf(line, sizeof line, "%ld.%06ld EV_SYN SYN_REPORT", long(e.time.tv_sec), long(e.time.tv_usec));
  else if (e.type == EV_KEY)
    std::snprintf(line, sizeof line, "%ld.%06ld EV_KEY %s %d (%s)", long(e.time.tv_sec), long(e.time.tv_usec),
                  key_name(e.code), int(e.value), e.value ? "pressed" : "released");
  else
    std::snprintf(line, sizeof line, "%ld.%06ld type %u code %u value %d", long(e.time.tv_sec),
                  long(e.time.tv_usec), unsigned(e.type), unsigned(e.code), int(e.value));
  return line;
}

// panelio's records pending on fd, as "{type code}".
std::string records(int fd) {
  // The count given to read and its result are in records of 8 bytes, not in bytes, hence the
  // factor in the buffer size. A result of 0 or -1 skips the loop and gives " none".
  uint8_t buf[64 * 8];
  ssize_t n = read(fd, buf, 64);
  std::string text;
  for (ssize_t i = 0; i < n; ++i) {
    const uint8_t* b = buf + 8 * i;
    char rec[32];
    std::snprintf(rec, sizeof rec, " {%u 0x%02x}", unsigned(b[0] | b[1] << 8), unsigned(b[2] | b[3] << 8));
    text += rec;
  }
  return text.empty() ? " none" : text;
}

}  // namespace

int tour_orvokbd(const std::string& out) {
  std::printf("== Input device: orvokbd beside panelio, the same presses through the input layer\n");
  const std::string dir = out + "/orvokbd";
  vboard::make_dirs(dir);
  vboard::Machine sb{vboard::Options{}};
  vboard::Install install(sb);
  // Empties the log view so that the text printed below holds only what is logged from orvokbd's
  // load on.
  sb.kernel.clear_log();
  if (sb.kernel.load(vk_module_orvokbd()) != 0) {
    std::printf("  orvokbd does not load\n");
    return 1;
  }
  std::printf("  kernel log at load:\n%s", sb.kernel.log().c_str());
  // Opened before the first key press because a reader receives only events passed after it was
  // opened.
  const int reader = sb.kernel.input().open(std::string(vboard::board::module_node("orvokbd").input));
  const int fd = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  if (reader <= 0 || fd < 0) return 1;

  // panelio scans 10 ticks after the open and every 10 ticks; orvokbd 20
  // ticks after its load and every 20.
  using namespace vboard::key;
  struct Step {
    const char* what;
    uint8_t press, release;
    unsigned ticks;
  };
  const Step steps[] = {
      {"enter down, 10 ticks", kEnter, 0, 10},        {"enter held, 20 ticks", 0, 0, 20},
      {"modifier down too, 10 ticks", kPower, 0, 10}, {"both released, 10 ticks", 0, kEnter | kPower, 10},
      {"10 ticks more", 0, 0, 10},
  };
  std::vector<std::string> seen;
  for (const Step& s : steps) {
    sb.soc.press(s.press);
    sb.soc.release(s.release);
    sb.kernel.time().advance(s.ticks);
    std::printf("  %s\n    /dev/panelio records:%s\n    input events:", s.what, records(fd).c_str());
    std::vector<vkernel::InputEvent> events = sb.kernel.input().read(reader);
    if (events.empty()) std::printf(" none");
    std::printf("\n");
    for (const vkernel::InputEvent& e : events) {
      seen.push_back(describe(e));
      std::printf("      %s\n", seen.back().c_str());
    }
  }
  close(fd);
  sb.kernel.input().close(reader);
  std::ofstream(dir + "/events.txt") << [&] {
    std::string all;
    for (const std::string& line : seen) all += line + "\n";
    return all;
  }();
  std::printf("  events: %s/events.txt\n", dir.c_str());
  // Unloading comes before the violations are read, so misuse caught during the module's exit
  // fails the step too.
  const bool unloaded = sb.kernel.unload(vk_module_orvokbd()) == 0;

  // The steps end at ticks 10, 30, 40, 50 and 60, and orvokbd scans at 20, 40 and 60, which at 10
  // ms a tick gives the three times here. The release at 0.4 matters: the input core drops a press
  // of a key already down, so enter's second press passes only after it.
  const std::vector<std::string> expect = {
      "0.200000 EV_KEY KEY_ENTER 1 (pressed)",   "0.200000 EV_SYN SYN_REPORT",
      "0.400000 EV_KEY KEY_ENTER 0 (released)",  "0.400000 EV_KEY KEY_ENTER 1 (pressed)",
      "0.400000 EV_KEY KEY_POWER 1 (pressed)",   "0.400000 EV_SYN SYN_REPORT",
      "0.600000 EV_KEY KEY_ENTER 0 (released)",  "0.600000 EV_KEY KEY_POWER 0 (released)",
      "0.600000 EV_SYN SYN_REPORT",
  };
  return unloaded && seen == expect && sb.kernel.violations().empty() ? 0 : 1;
}
