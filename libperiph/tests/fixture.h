// The library on an in-process board: the test program's C library calls,
// and so the library's, reach the board's models, and the real panelio
// module serves /dev/panelio. The library's globals are process-wide, so
// every test starts them from their load values.
#ifndef LIBPERIPH_TESTS_FIXTURE_H
#define LIBPERIPH_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "periph.h"
#include "vboard/machine.h"

namespace periph_test {

// Every global of the library back to its value at load.
void reset_library();

// A value no operation produces: an out-parameter still holding it was not
// written.
constexpr int kUntouched = 0x5A5A5A5A;

class OnBoard : public testing::Test {
 public:
  OnBoard() { reset_library(); }
  ~OnBoard() override { reset_library(); }

  // The device operations since the last clear, without their bytes.
  std::vector<vboard::NodeOp> ops() const;
  // The bytes written to a node since the last clear, in order.
  std::vector<uint8_t> written(const std::string& node) const;
  void clear() { sb.log.clear(); }

  // Fails every use of the request on the node from now on.
  void fail_request(const std::string& node, unsigned long request, unsigned nth = 0);
  // Outputs as an earlier process left them: the command goes straight
  // through the module, not through the library, and leaves no trace.
  void preset_outputs(uint8_t command);
  // Every copy from the caller's memory fails in the kernel from now on:
  // a write to /dev/panelio then fails as the module reports it.
  void fault_user_memory();

  vboard::Machine sb{vboard::Options{}};
  vboard::Install install{sb};
};

// The LED and host-power levels as a mirror-style word: bits 0-2 LED 0-2,
// bit 3 host power.
int output_bits(const vboard::Machine& sb);

}  // namespace periph_test

#endif  // LIBPERIPH_TESTS_FIXTURE_H
