// /dev/input/eventN: a reader of one input device on the kernel model, as
// the event interface hands it to user space. Each open is a reader of its
// own, receiving what passes the input core's rules from then on. A read
// gives whole struct input_event records laid out as on the device (32-bit
// little-endian: seconds, microseconds, type, code, value; 16 bytes), as
// many as fit; less room than one record is -EINVAL, as evdev answers.
//
// Nothing pending is -EAGAIN whether or not O_NONBLOCK was given: the
// board's calls are made under the machine's lock, which a sleeping reader
// would hold against the very timer that fills its queue, so readers poll.
#pragma once

#include <string>

#include "vboard/device.h"

namespace vkernel {
class Kernel;
}

namespace vboard {

class EvdevNode : public Device {
 public:
  static constexpr size_t kRecord = 16;

  EvdevNode(vkernel::Kernel& kernel, std::string device) : kernel_(kernel), device_(std::move(device)) {}
  // -ENODEV while no device of that name is registered.
  std::unique_ptr<File> open(int flags, int* err) override;

 private:
  vkernel::Kernel& kernel_;
  std::string device_;
};

}  // namespace vboard
