// The jack-detect driver behind /dev/detect_drv2: one read request hands out
// a 32-bit status word, whose meaning is the driver's. The test sets it.
#pragma once

#include <cstdint>
#include <memory>

#include "vboard/device.h"

namespace vboard {

class JackDetector : public std::enable_shared_from_this<JackDetector> {
 public:
  static constexpr Request kStatusRequest = ioc::make(ioc::kRead, 'd', 0, 4);

  // The node face: the status request. Needs the model in a shared_ptr.
  std::shared_ptr<Device> node();

  void set_status(uint32_t word) { status_ = word; }
  uint32_t status() const { return status_; }

 private:
  class OpenFile;
  uint32_t status_ = 0;
};

}  // namespace vboard
