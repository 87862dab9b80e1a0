// The jack-detect driver behind /dev/detect_drv2: one read request hands out
// a 32-bit status word, whose meaning is the driver's. The test sets it.
#pragma once

#include <cstdint>

#include "vboard/device.h"

namespace vboard {

class JackDetector : public Device {
 public:
  static constexpr Request kStatusRequest = ioc::make(ioc::kRead, 'd', 0, 4);

  std::unique_ptr<File> open(int flags, int* err) override;

  void set_status(uint32_t word) { status_ = word; }
  uint32_t status() const { return status_; }

 private:
  uint32_t status_ = 0;
};

}  // namespace vboard
