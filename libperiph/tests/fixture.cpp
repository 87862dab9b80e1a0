/*
 * Resets the library's globals, and reads or prepares the board's state for the tests. The OnBoard
 * constructor and destructor both call reset_library, so no test sees another's globals. The other
 * helpers work on the test's own machine, mostly through its log and its nodes.
 */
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

std::vector<vboard::NodeOp> OnBoard::ops() const {
  std::vector<vboard::NodeOp> out = vboard::ops(sb.log);
  for (vboard::NodeOp& e : out) e.bytes.clear();
  return out;
}

std::vector<uint8_t> OnBoard::written(const std::string& node) const { return vboard::written(sb.log, node); }

void OnBoard::fail_request(const std::string& node, unsigned long request, unsigned nth) {
  sb.nodes.inject(vboard::Fault::ioctl(node, uint32_t(request), nth));
}

void OnBoard::preset_outputs(uint8_t command) {
  int fd = sb.nodes.open("/dev/panelio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sb.nodes.write(fd, &command, 1), 1);
  sb.nodes.close(fd);
  // Drops the whole log, earlier entries included, so presets belong before the operations a test
  // wants to check.
  sb.log.clear();
}

void OnBoard::fault_user_memory() {
  // Page 0 is refused already; this refuses everything above it.
  const uintptr_t first = 0x1000;
  sb.kernel.user().forbid(reinterpret_cast<const void*>(first), UINTPTR_MAX - first);
}

int output_bits(const vboard::Machine& sb) {
  // LEDs 0 and 2 with host power on give 1 + 4 + 8 = 13.
  return int(sb.soc.led(0)) | int(sb.soc.led(1)) << 1 | int(sb.soc.led(2)) << 2 | int(sb.soc.host_power()) << 3;
}

}  // namespace periph_test
