#include "vboard/jack.h"

#include <cerrno>

#include "vboard/le.h"

namespace vboard {

class JackDetector::OpenFile : public File {
 public:
  explicit OpenFile(std::shared_ptr<const JackDetector> drv) : drv_(std::move(drv)) {}

  long ioctl(Request request, void* arg) override {
    if (request != kStatusRequest) return -ENOTTY;
    if (!arg) return -EFAULT;
    le::put32(static_cast<uint8_t*>(arg), drv_->status_);
    return 0;
  }

 private:
  std::shared_ptr<const JackDetector> drv_;
};

std::shared_ptr<Device> JackDetector::node() {
  return std::make_shared<ModelNode<const JackDetector, OpenFile>>(shared_from_this());
}

}  // namespace vboard
