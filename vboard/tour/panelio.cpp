// Tour step: the key scanner. The module is loaded on an in-process board
// and read through the C library like an application would; then the real
// host-power tools switch the line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tour.h"
#include "vboard/run.h"
#include "vboard/machine.h"

namespace {

// Drives panelio through key states with known record counts, then runs the two host-power
// programs. Each reading follows a clock advance, since records appear only when a scan has run,
// and the counts are added up to judge the key part. The tools are judged by exit status, with the
// line's state shown for the reader.
const char* kind(unsigned type) {
  switch (type) {
    case 1: return "pressed";
    case 2: return "held";
    case 3: return "released";
    default: return "?";
  }
}

// Reads what is queued and prints it; returns the number of records.
int show_records(int fd, const char* when) {
  uint8_t buf[64 * 8];
  ssize_t n = read(fd, buf, 64);
  std::printf("  %s: read -> %zd record(s)", when, n);
  for (ssize_t i = 0; i < n; ++i) {
    const uint8_t* b = buf + 8 * i;
    // Both fields are 16 bits with the low byte first, so bytes 01 00 give type 1; the last four
    // bytes of a record are not shown.
    unsigned type = b[0] | b[1] << 8, code = b[2] | b[3] << 8;
    std::printf(" {%u %s, code 0x%02x}", type, kind(type), code);
  }
  std::printf("\n");
  // A failed read returns -1, which lowers the caller's total.
  return int(n);
}

int key_presses(vboard::Machine& sb) {
  int fd = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  if (fd < 0) return 1;
  using namespace vboard::key;
  int got = 0;
  sb.soc.press(kEnter);
  sb.kernel.time().advance(10);
  got += show_records(fd, "enter down, one scan");
  sb.kernel.time().advance(20);
  got += show_records(fd, "enter held, two scans");
  sb.soc.press(kPower);
  sb.kernel.time().advance(10);
  got += show_records(fd, "modifier down too");
  sb.soc.release(kEnter | kPower);
  sb.kernel.time().advance(10);
  got += show_records(fd, "both released");
  close(fd);
  // Only the total is compared, not the types or codes.
  return got == 7 ? 0 : 1;  // 1 + 2 + 2 + 2 as printed
}

int host_power_tool(const std::string& out, const char* path, const char* name, const char* before) {
  vboard::Options o;
  o.out = out + "/panelio/" + name;
  o.panelio_init = before;
  vboard::RunResult r = vboard::run({path}, o);
  std::vector<std::string> after = vboard::read_lines(o.out + "/outputs.txt");
  std::printf("  %s: exit status %d; host power %s -> %s\n", name, r.status,
              std::string(before).empty() ? "off (module just loaded)" : "on (set by an earlier 0x88)",
              !after.empty() && after[0].find("hostpower=1") != std::string::npos ? "on" : "off");
  return r.exited && r.status == 0 ? 0 : 1;
}

}  // namespace

int tour_panelio(const std::string& out) {
  std::printf("== Key scanner: panelio loaded, keys pressed, records read from /dev/panelio\n");
  int failed = 0;
  {
    // The inner scope ends this board and its installation before the tools run.
    vboard::Machine sb{vboard::Options{}};
    vboard::Install install(sb);
    std::printf("  kernel log at load: %s", sb.kernel.log().c_str());
    failed += key_presses(sb);
  }
  std::printf("== Host power from the shell\n");
  failed += host_power_tool(out, HOSTPOWERON_PATH, "hostpoweron", "");
  // Starts with the line on, so that switching it off is a visible change.
  failed += host_power_tool(out, HOSTPOWEROFF_PATH, "hostpoweroff", "0x88");
  return failed;
}
