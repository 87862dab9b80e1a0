// Arbitrary byte streams through the receive window and the take-over,
// from a fresh window or from indices a caller wrote into the exported
// globals. Whatever comes, the indices stay in range, the states hold only
// -1, 0 or 1, and a state changes only when the last six bytes received
// form a frame with both markers, a correct checksum and its command.
//
// Input: one byte of options (bit 0: start from the indices in the next
// eight bytes; bit 1: also take over without a passing check), then the
// bytes received.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "periph.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ph_fuzz: %s\n", what);
  std::abort();
}

int read_int(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<int>(v);
}

bool valid_state(int s) {
  return s == -1 || s == 0 || s == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::memset(Queue, 0, sizeof Queue);
  rx_sp = 0;
  rx_ep = 0;
  AcInFlag = -1;
  PowerOffFlag = -1;
  if (size == 0) return 0;
  const uint8_t options = data[0];
  size_t at = 1;
  // With foreign indices the window holds the last six bytes only once six
  // have come; from a fresh one it does from the start, zeros first.
  size_t settled_after = 0;
  if ((options & 1) && size >= 9) {
    rx_sp = read_int(data + 1);
    rx_ep = read_int(data + 5);
    at = 9;
    settled_after = 6;
  }
  const bool catch_always = options & 2;

  std::deque<uint8_t> last(6, 0);
  for (size_t pushed = 1; at < size; ++at, ++pushed) {
    const uint8_t byte = data[at];
    PHProtocolQ(byte);
    last.pop_front();
    last.push_back(byte);

    if (rx_ep < 1 || rx_ep > 6) fail("write index out of range");
    if (Queue[rx_ep - 1] != byte) fail("the byte is not where the write index says");
    const bool settled = pushed >= settled_after;
    if (settled && (rx_sp < 0 || rx_sp > 5 || rx_sp != rx_ep % 6)) fail("oldest index out of step");

    const int check = PHProtocolCheck();
    if (check != 0 && check != 1) fail("check is not 0 or 1");
    if (settled && check != (last[0] == 0x55 && last[5] == 0xFE)) fail("check disagrees with the last six bytes");
    if (!check && !catch_always) continue;

    const int ac = AcInFlag, off = PowerOffFlag;
    const int caught = PHProtocolCatch();
    if (caught != 0 && caught != 1) fail("take-over is not 0 or 1");
    if (!valid_state(AcInFlag) || !valid_state(PowerOffFlag)) fail("a state outside -1, 0, 1");
    if (!settled) continue;
    const uint8_t command = last[1];
    const bool sums = uint8_t(last[1] + last[2] + last[3]) == last[4];
    const bool known = command == 0xC0 || command == 0xE0;
    if (caught != (sums && known)) fail("take-over disagrees with checksum and command");
    const int want_ac = sums && command == 0xC0 ? (last[3] != 3 ? 1 : 0) : ac;
    const int want_off = sums && command == 0xE0 ? (last[3] == 1 ? 1 : 0) : off;
    if (AcInFlag != want_ac || PowerOffFlag != want_off) fail("a state changed without its frame");
  }
  return 0;
}
