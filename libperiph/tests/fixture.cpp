#include "fixture.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

namespace periph_test {

void reset_library() {
  target = 0;
  FBDrv = -1;
  FBBrightness = -1;
  Panelio = -1;
  CurrentData = 0;
  TouchDrv = -1;
  DetectDrv = -1;
  I2CDrv = -1;
}

std::vector<std::string> OnBoard::ops() const {
  std::vector<std::string> out;
  for (vboard::TraceEntry e : sb.board.trace()) {
    e.bytes.clear();
    out.push_back(vboard::format(e));
  }
  return out;
}

std::vector<uint8_t> OnBoard::written(const std::string& node) const {
  std::vector<uint8_t> out;
  for (const vboard::TraceEntry& e : sb.board.trace())
    if (e.node == node && e.op == "write") out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

void OnBoard::fail_request(const std::string& node, unsigned long request, unsigned nth) {
  sb.board.faults().requests.push_back({node, request, nth, EIO});
}

void OnBoard::preset_outputs(uint8_t command) {
  int fd = sb.board.open("/dev/panelio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sb.board.write(fd, &command, 1), 1);
  sb.board.close(fd);
  sb.board.clear_trace();
}

void OnBoard::fault_user_memory() {
  // Page 0 is refused already; this refuses everything above it.
  const uintptr_t first = 0x1000;
  sb.kernel.forbid_user(reinterpret_cast<const void*>(first), UINTPTR_MAX - first);
}

int output_bits(const vboard::StandardBoard& sb) {
  return int(sb.soc.led(0)) | int(sb.soc.led(1)) << 1 | int(sb.soc.led(2)) << 2 | int(sb.soc.host_power()) << 3;
}

}  // namespace periph_test
