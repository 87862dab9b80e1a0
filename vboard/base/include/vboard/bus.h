// Something on the processor's bus: what the kernel's port accessors reach
// and the SoC model answers. Widths are 1, 2 or 4 bytes; an access nothing
// answers reads as all ones and is recorded as a fault by the device.
#pragma once

#include <cstdint>

namespace vboard {

class Bus {
 public:
  virtual ~Bus() = default;
  virtual uint32_t read(uint32_t addr, unsigned width) = 0;
  virtual void write(uint32_t addr, unsigned width, uint32_t value) = 0;
};

}  // namespace vboard
