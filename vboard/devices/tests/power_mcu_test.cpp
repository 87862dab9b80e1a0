// The power microcontroller on a board that stays on: a program that
// floods /dev/ttyS1 costs the model a fixed amount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "support.h"
#include "vboard/clock.h"
#include "vboard/power_mcu.h"

namespace vboard::test {
namespace {

TEST(PowerMcuFlood, KeepsTheNewestBytesAndStillTakesARequest) {
  Clock clock;
  auto mcu = std::make_shared<PowerMcu>(clock);
  auto port = open_node(mcu->node(), O_RDWR | O_NONBLOCK);
  ASSERT_TRUE(port) << "no pseudo-terminal here";
  const std::vector<uint8_t> noise(4096, 0);
  for (size_t sent = 0; sent < 4 * PowerMcu::kReceivedKept;) {
    const ssize_t n = port->write(noise.data(), noise.size());
    if (n == -EAGAIN) continue;  // the terminal is full until the next catch-up
    ASSERT_GT(n, 0);
    sent += size_t(n);
  }
  const auto request = PowerMcu::frame(PowerMcu::kAcInCommand, 0, 0);
  ASSERT_EQ(port->write(request.data(), request.size()), ssize_t(request.size()));
  // The terminal hands the bytes over on its own time; each move of the
  // clock takes in what has come.
  for (int tries = 0; mcu->requests() == 0 && tries < 1000000; ++tries) {
    clock.pass(PowerMcu::kByteTime.count());
    std::this_thread::yield();
  }
  ASSERT_EQ(mcu->requests(), 1u) << "the request after the flood was not taken in";
  const std::vector<uint8_t>& got = mcu->received();
  EXPECT_LE(got.size(), PowerMcu::kReceivedKept);
  ASSERT_GE(got.size(), request.size());
  EXPECT_TRUE(std::equal(request.begin(), request.end(), got.end() - long(request.size())));
}

}  // namespace
}  // namespace vboard::test
