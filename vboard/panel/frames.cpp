#include "frames.h"

#include <cstring>

#include "lookout.h"
#include "vboard/fb.h"

namespace vboard {

FrameWatch::FrameWatch(const Framebuffer& fb, std::mutex& machine_lock, std::chrono::microseconds interval)
    : fb_(fb), machine_lock_(machine_lock), interval_(interval) {}

void FrameWatch::look() {
  const size_t line = fb_.line_length();
  const int height = Framebuffer::kHeight;
  std::shared_ptr<std::string> next;
  int first = height, last = -1;
  {
    std::lock_guard<std::mutex> machine(machine_lock_);
    const char* mem = reinterpret_cast<const char*>(fb_.memory());
    const std::string* old = frame_.memory.get();
    if (old && old->size() == fb_.size()) {
      for (int row = 0; row < height; ++row) {
        if (std::memcmp(old->data() + row * line, mem + row * line, line) == 0) continue;
        if (first == height) first = row;
        last = row;
      }
      if (last < 0) return;
    } else {
      first = 0;
      last = height - 1;
    }
    next = std::make_shared<std::string>(mem, fb_.size());
  }
  frame_.memory = std::move(next);
  frame_.bpp = fb_.bpp();
  frame_.first_row = first;
  frame_.rows = last - first + 1;
  ++frame_.generation;
  cv_.notify_all();
}

void FrameWatch::poll() {
  std::lock_guard<std::mutex> hold(m_);
  poll_locked();
}

void FrameWatch::poll_locked() {
  const auto now = std::chrono::steady_clock::now();
  if (frame_.memory && now - last_look_ < interval_) return;
  last_look_ = now;
  look();
}

FrameWatch::Frame FrameWatch::next(uint64_t since, std::chrono::milliseconds wait, const std::atomic<bool>* cut) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  poll();
  std::unique_lock<std::mutex> hold(m_);
  wait_looking(
      hold, cv_, looker_, deadline, interval_, [&] { return frame_.generation != since || stopped_ || (cut && *cut); },
      [this] { poll_locked(); });
  return frame_;
}

FrameWatch::Frame FrameWatch::latest() {
  poll();
  std::lock_guard<std::mutex> hold(m_);
  return frame_;
}

void FrameWatch::wake() {
  std::lock_guard<std::mutex> hold(m_);
  cv_.notify_all();
}

void FrameWatch::stop() {
  std::lock_guard<std::mutex> hold(m_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace vboard
