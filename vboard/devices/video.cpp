#include "vboard/video.h"

#include <cerrno>

namespace vboard {

namespace {

class VideoFile : public File {
 public:
  explicit VideoFile(VideoDriver& drv) : drv_(drv) {}
  long ioctl(Request request, void* arg) override { return drv_.request(request, arg); }
  ssize_t read(void* buf, size_t count) override { return drv_.read_mode(buf, count); }

 private:
  VideoDriver& drv_;
};

VideoDriver::Values decode(const void* arg) {
  auto* p = static_cast<const uint8_t*>(arg);
  VideoDriver::Values v{};
  for (size_t i = 0; i < v.size(); ++i, p += 4)
    v[i] = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  return v;
}

}  // namespace

std::unique_ptr<File> VideoDriver::open(int /*flags*/, int* /*err*/) {
  return std::make_unique<VideoFile>(*this);
}

long VideoDriver::request(Request request, void* arg) {
  // The kernel takes the request as 32 bits; so does the model.
  request &= 0xffffffffUL;
  if (request == kLcdPowerOff || request == kLcdPowerOn) {
    lcd_on_ = request == kLcdPowerOn;
    return 0;
  }
  for (size_t i = 0; i < 5; ++i) {
    if (request == kModeRequests[i]) {
      mode_ = kModes[i];
      return 0;
    }
  }
  if (request == kMoveFocus || request == kGamma) {
    if (!arg) return -EFAULT;
    (request == kMoveFocus ? focus_ : gamma_) = decode(arg);
    return 0;
  }
  return -ENOTTY;
}

ssize_t VideoDriver::read_mode(void* buf, size_t count) const {
  if (read_error_) return -read_error_;
  if (count == 0) return 0;
  if (!buf) return -EFAULT;
  *static_cast<uint8_t*>(buf) = uint8_t(mode_);
  return 1;
}

}  // namespace vboard
