// vboard_keyreader: shows the keys as the two drivers deliver them, one line
// a record, for the live demonstration and the browser tests:
//   panelio type=T code=C NAME pressed|released|...
//   event0 type=T code=C value=V NAME down|up|report
// It reads /dev/panelio (8-byte records, counted in records) and
// /dev/input/event0 (orvokbd's 16-byte input events) without blocking, and
// polls: on the device a program would sleep in read, but on the board both
// queues fill from the kernel's timer whatever the reader does.
// Prints "reading" once both are open. Runs until a signal ends it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vboard/board.h"

namespace {

uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
int32_t s32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// panelio's key word: one bit a key.
const char* panelio_key(unsigned code) {
  for (const vboard::board::Key& k : vboard::board::kKeys)
    if (code == k.bit()) return k.name.data();
  return "keys";
}

const char* panelio_type(unsigned type) {
  switch (type) {
    case 1: return "pressed";
    case 2: return "held";
    case 3: return "released";
    default: return "?";
  }
}

// The input layer's codes of the keys orvokbd reports.
const char* input_key(unsigned code) {
  for (const vboard::board::Key& k : vboard::board::kKeys)
    if (code == k.input) return k.input_name.data();
  return "KEY_?";
}

int open_or_say(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) std::printf("%s: %s\n", path, std::strerror(errno));
  return fd;
}

}  // namespace

int main() {
  const int panelio = open_or_say("/dev/panelio");
  const int event = open_or_say("/dev/input/event0");
  if (panelio < 0 && event < 0) return 1;
  std::printf("reading\n");
  std::fflush(stdout);
  for (;;) {
    bool any = false;
    uint8_t rec[8 * 16];
    ssize_t n;
    // panelio counts in 8-byte records.
    while (panelio >= 0 && (n = ::read(panelio, rec, 16)) > 0) {
      any = true;
      for (ssize_t i = 0; i < n; ++i) {
        const unsigned type = u16(rec + 8 * i), code = u16(rec + 8 * i + 2);
        std::printf("panelio type=%u code=%u %s %s\n", type, code, panelio_key(code), panelio_type(type));
      }
    }
    // The device's struct input_event: 32-bit seconds and microseconds,
    // type, code, value.
    while (event >= 0 && (n = ::read(event, rec, sizeof rec)) > 0) {
      any = true;
      for (ssize_t off = 0; off + 16 <= n; off += 16) {
        const uint8_t* e = rec + off;
        const unsigned type = u16(e + 8), code = u16(e + 10);
        const int value = s32(e + 12);
        if (type == 1)
          std::printf("event0 type=%u code=%u value=%d %s %s\n", type, code, value, input_key(code),
                      value == 0 ? "up" : value == 1 ? "down" : "repeat");
        else
          std::printf("event0 type=%u code=%u value=%d report\n", type, code, value);
      }
    }
    if (any) std::fflush(stdout);
    ::usleep(5000);
  }
}
