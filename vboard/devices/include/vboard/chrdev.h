// A device node served by a character-device driver on the board's kernel
// model: open, read, write and close reach the module's own file
// operations, so user-space code drives the real module code.
#pragma once

#include "vboard/device.h"

namespace vkernel {
class Kernel;
}

namespace vboard {

class ChrdevNode : public Device {
 public:
  ChrdevNode(vkernel::Kernel& kernel, unsigned major, unsigned minor) : kernel_(kernel), major_(major), minor_(minor) {}
  std::unique_ptr<File> open(int flags, int* err) override;

 private:
  vkernel::Kernel& kernel_;
  unsigned major_, minor_;
};

}  // namespace vboard
