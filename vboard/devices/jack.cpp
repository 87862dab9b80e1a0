#include "vboard/jack.h"

#include <cerrno>

namespace vboard {

namespace {

class JackFile : public File {
 public:
  explicit JackFile(const JackDetector& drv) : drv_(drv) {}

  long ioctl(Request request, void* arg) override {
    // The kernel takes the request as 32 bits; so does the model.
    if ((request & 0xffffffffUL) != JackDetector::kStatusRequest) return -ENOTTY;
    if (!arg) return -EFAULT;
    auto* out = static_cast<uint8_t*>(arg);
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(drv_.status() >> (8 * i));
    return 0;
  }

 private:
  const JackDetector& drv_;
};

}  // namespace

std::unique_ptr<File> JackDetector::open(int /*flags*/, int* /*err*/) {
  return std::make_unique<JackFile>(*this);
}

}  // namespace vboard
