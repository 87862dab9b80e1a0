#include "frames.h"

#include <cstring>

#include "vboard/fb.h"

namespace vboard {

void to_rgba(const uint8_t* mem, int bpp, size_t pixels, uint8_t* rgba) {
  for (size_t i = 0; i < pixels; ++i, rgba += 4) {
    uint32_t r, g, b;
    if (bpp == 32) {
      const uint8_t* p = mem + 4 * i;  // little-endian xRGB: B, G, R, x
      b = p[0];
      g = p[1];
      r = p[2];
    } else {
      const uint32_t v = uint32_t(mem[2 * i]) | uint32_t(mem[2 * i + 1]) << 8;
      r = (v >> 11) & 0x1f;
      g = (v >> 5) & 0x3f;
      b = v & 0x1f;
      r = (r << 3) | (r >> 2);
      g = (g << 2) | (g >> 4);
      b = (b << 3) | (b >> 2);
    }
    rgba[0] = uint8_t(r);
    rgba[1] = uint8_t(g);
    rgba[2] = uint8_t(b);
    rgba[3] = 255;
  }
}

FrameWatch::FrameWatch(const Framebuffer& fb, std::mutex& machine_lock, std::chrono::microseconds interval)
    : fb_(fb), machine_lock_(machine_lock), interval_(interval) {}

void FrameWatch::look() {
  const size_t size = fb_.size();
  {
    std::lock_guard<std::mutex> machine(machine_lock_);
    const uint8_t* mem = fb_.memory();
    if (frame_.rgba && copy_.size() == size && std::memcmp(copy_.data(), mem, size) == 0) return;
    copy_.assign(mem, mem + size);
  }
  const size_t pixels = size_t(Framebuffer::kWidth) * Framebuffer::kHeight;
  auto rgba = std::make_shared<std::string>(pixels * 4, '\0');
  to_rgba(copy_.data(), fb_.bpp(), pixels, reinterpret_cast<uint8_t*>(rgba->data()));
  frame_.rgba = std::move(rgba);
  ++frame_.generation;
  cv_.notify_all();
}

void FrameWatch::poll() {
  std::lock_guard<std::mutex> hold(m_);
  const auto now = std::chrono::steady_clock::now();
  if (frame_.rgba && now - last_look_ < interval_) return;
  last_look_ = now;
  look();
}

FrameWatch::Frame FrameWatch::next(uint64_t since, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    poll();
    std::unique_lock<std::mutex> hold(m_);
    if (frame_.generation != since || stopped_ || std::chrono::steady_clock::now() >= deadline) return frame_;
    // Woken early when another waiter's look finds a change.
    cv_.wait_for(hold, interval_);
  }
}

FrameWatch::Frame FrameWatch::latest() {
  poll();
  std::lock_guard<std::mutex> hold(m_);
  return frame_;
}

void FrameWatch::stop() {
  std::lock_guard<std::mutex> hold(m_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace vboard
