// The LCD's framebuffer driver behind /dev/fb0: 480x272 at 16 or 32 bpp,
// fixed and variable screen information, and memory the code under test
// really maps (a memfd), so what it draws can be read back and shot as PNG.
// The display controller's request 0x46FF on the same node reaches its own
// model.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vboard/device.h"
#include "vboard/lcdc.h"

namespace vboard {

class Framebuffer : public std::enable_shared_from_this<Framebuffer> {
 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 272;

  explicit Framebuffer(int bpp = 16);
  ~Framebuffer();
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;

  // The node face: the screen information requests, the controller's
  // request and mappings of the screen memory. Needs the model in a
  // shared_ptr.
  std::shared_ptr<Device> node();

  int bpp() const { return bpp_; }
  size_t line_length() const { return size_t(kWidth) * size_t(bpp_ / 8); }
  size_t size() const { return line_length() * kHeight; }
  // The model's own view of the screen memory.
  uint8_t* memory() const { return mem_; }
  // The pixel value at (x, y): 16 or 32 bits as stored.
  uint32_t pixel(int x, int y) const;
  // RGB888 of the pixel, 16-bit screens read as RGB565.
  uint32_t rgb(int x, int y) const;
  bool screenshot(const std::string& png_path) const;
  // Open files that have mapped the screen: while there are any, a program
  // may draw without a call the board sees. A mapping kept past its file's
  // close is not counted.
  size_t mappers() const { return mappers_; }

  DisplayController& controller() { return controller_; }
  const DisplayController& controller() const { return controller_; }

 private:
  class OpenFile;
  long control(void* record) { return controller_.request(record); }

  int bpp_;
  DisplayController controller_;
  int memfd_ = -1;
  uint8_t* mem_ = nullptr;
  std::atomic<size_t> mappers_{0};
};

}  // namespace vboard
