/*
 * Models a video device whose state lives in one driver object. Open files hold a shared pointer
 * to that driver, so a setting made through one is seen through the others. The request table
 * sends its ioctls through one handler to VideoDriver::request, which stores the setting, and read
 * hands the current mode back.
 */
#include "vboard/video.h"

#include <cerrno>

#include "vboard/le.h"

namespace vboard {

namespace {

VideoDriver::Values decode(const void* arg) {
  auto* p = static_cast<const uint8_t*>(arg);
  VideoDriver::Values v{};
  // Value i starts at byte 4 * i, so value 3 comes from bytes 12 to 15.
  for (size_t i = 0; i < v.size(); ++i) v[i] = le::s32(p + 4 * i);
  return v;
}

}  // namespace

class VideoDriver::OpenFile : public File {
 public:
  explicit OpenFile(std::shared_ptr<VideoDriver> drv) : drv_(std::move(drv)) {}
  RequestTable requests() const override {
    static constexpr auto handle = [](File& f, Request request, void* arg) {
      return static_cast<OpenFile&>(f).drv_->request(request, arg);
    };
    static constexpr RequestRow kRows[] = {
        {kLcdPowerOff, 0, ioc::kNone, handle},     {kLcdPowerOn, 0, ioc::kNone, handle},
        {kModeRequests[0], 0, ioc::kNone, handle}, {kModeRequests[1], 0, ioc::kNone, handle},
        {kModeRequests[2], 0, ioc::kNone, handle}, {kModeRequests[3], 0, ioc::kNone, handle},
        {kModeRequests[4], 0, ioc::kNone, handle}, {kMoveFocus, 20, ioc::kWrite, handle},
        {kGamma, 20, ioc::kWrite, handle},
    };
    return table_of(kRows);
  }

  ssize_t read(void* buf, size_t count) override {
    // Tested before the pointer, so an empty read succeeds even with a null buffer.
    if (count == 0) return 0;
    if (!buf) return -EFAULT;
    *static_cast<uint8_t*>(buf) = uint8_t(drv_->mode_);
    // One byte is delivered however large count is.
    return 1;
  }

 private:
  std::shared_ptr<VideoDriver> drv_;
};

std::shared_ptr<Device> VideoDriver::node() {
  return std::make_shared<ModelNode<VideoDriver, OpenFile>>(shared_from_this());
}

long VideoDriver::request(Request request, void* arg) {
  if (request == kLcdPowerOff || request == kLcdPowerOn) {
    lcd_on_ = request == kLcdPowerOn;
    return 0;
  }
  for (size_t i = 0; i < 5; ++i) {
    // The position in kModeRequests picks the entry of kModes, so both tables must keep the same
    // order.
    if (request == kModeRequests[i]) {
      mode_ = kModes[i];
      return 0;
    }
  }
  if (request == kMoveFocus || request == kGamma) {
    (request == kMoveFocus ? focus_ : gamma_) = decode(arg);
    return 0;
  }
  return -ENOTTY;
}

}  // namespace vboard
