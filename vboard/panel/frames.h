// The LCD as the panel sends it: the framebuffer's memory compared with the
// last copy taken, at most once per interval, and on a change turned into
// RGBA at the depth the program set. Waiters sleep until a generation newer
// than the one they hold, so nothing is sent while the screen stands still.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vboard {

class Framebuffer;

// width*height pixels of 16-bit RGB565 or 32-bit xRGB, little-endian as the
// device stores them, into RGBA bytes (alpha 255). 16-bit fields widen by
// repeating their top bits, so full scale stays full.
void to_rgba(const uint8_t* mem, int bpp, size_t pixels, uint8_t* rgba);

class FrameWatch {
 public:
  struct Frame {
    uint64_t generation = 0;
    std::shared_ptr<const std::string> rgba;  // null before the first look
  };

  // Reads fb only while holding machine_lock.
  FrameWatch(const Framebuffer& fb, std::mutex& machine_lock,
             std::chrono::microseconds interval = std::chrono::milliseconds(4));

  // Looks at the screen if the interval has passed since the last look.
  void poll();
  // The latest frame newer than generation `since`, waiting at most `wait`
  // for one; a frame with generation == since when none came or on stop().
  Frame next(uint64_t since, std::chrono::milliseconds wait);
  Frame latest();
  void stop();

 private:
  void look();  // with m_ held

  const Framebuffer& fb_;
  std::mutex& machine_lock_;
  const std::chrono::microseconds interval_;
  std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_look_{};
  std::vector<uint8_t> copy_;
  std::vector<uint8_t> scratch_;
  Frame frame_;
  bool stopped_ = false;
};

}  // namespace vboard
