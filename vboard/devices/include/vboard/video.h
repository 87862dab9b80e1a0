// The video driver on I2C behind /dev/i2cdrv: requests without data switch
// the LCD panel's power and select the output mode, two requests take a
// 20-byte record of focus or gamma values, and a plain read delivers the
// current mode as one byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "vboard/device.h"

namespace vboard {

class VideoDriver : public std::enable_shared_from_this<VideoDriver> {
 public:
  static constexpr Request kLcdPowerOff = ioc::make(ioc::kNone, 't', 18, 0);
  static constexpr Request kLcdPowerOn = ioc::make(ioc::kNone, 't', 19, 0);
  // Output modes 0, 9, 10, 13 and 14 are numbers 11 to 15.
  static constexpr Request kModeRequests[5] = {
      ioc::make(ioc::kNone, 't', 11, 0), ioc::make(ioc::kNone, 't', 12, 0), ioc::make(ioc::kNone, 't', 13, 0),
      ioc::make(ioc::kNone, 't', 14, 0), ioc::make(ioc::kNone, 't', 15, 0)};
  static constexpr int kModes[5] = {0, 9, 10, 13, 14};
  static constexpr Request kMoveFocus = ioc::make(ioc::kWrite, 't', 16, 20);
  static constexpr Request kGamma = ioc::make(ioc::kWrite, 't', 17, 20);
  using Values = std::array<int32_t, 5>;

  // The node face: the requests and the mode read. Needs the model in a
  // shared_ptr.
  std::shared_ptr<Device> node();

  bool lcd_on() const { return lcd_on_; }
  int mode() const { return mode_; }
  // The mode the next reads report; its low byte is what they deliver.
  void set_mode(int mode) { mode_ = mode; }
  const Values& focus() const { return focus_; }
  const Values& gamma() const { return gamma_; }

 private:
  class OpenFile;
  long request(Request request, void* arg);

  bool lcd_on_ = true;
  int mode_ = 0;
  Values focus_{};
  Values gamma_{};
};

}  // namespace vboard
