// The road of a command, whole: the library's byte goes through the C
// library and the board's kernel into the real panelio module, which drives
// GPIO2 bit 8 in the SoC model.
#include "fixture.h"

namespace periph_test {
namespace {

using Road = OnBoard;

TEST_F(Road, HostPowerCommandDrivesTheLine) {
  ASSERT_FALSE(sb.soc.host_power()) << "the module switches host power off at load";
  ASSERT_EQ(KHInit(), 0);
  EXPECT_EQ(KHSetHostPowerStatus(1), 0);
  EXPECT_TRUE(sb.soc.host_power());
  int on = kUntouched;
  EXPECT_EQ(KHGetHostPowerStatus(&on), 0);
  EXPECT_EQ(on, 1);

  EXPECT_EQ(KHSetHostPowerStatus(0), 0);
  EXPECT_FALSE(sb.soc.host_power());
  EXPECT_EQ(KHGetHostPowerStatus(&on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(written("/dev/panelio"), (std::vector<uint8_t>{0x88, 0x80}));
  EXPECT_EQ(KHClose(), 0);
}

}  // namespace
}  // namespace periph_test
