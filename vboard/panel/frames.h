// The LCD as the panel sends it: the framebuffer's memory compared with the
// last copy taken, at most once per interval, and on a change kept as a new
// generation at the depth the program set, with the band of rows that
// changed. Waiters sleep until a generation newer than the one they hold,
// so nothing is sent while the screen stands still, and a page that holds
// the previous generation needs only the changed rows. They compare only
// once the machine's change counter has moved, or, while a program has the
// screen mapped and may draw without a call, once per interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vboard/changes.h"

namespace vboard {

class Framebuffer;

class FrameWatch {
 public:
  struct Frame {
    uint64_t generation = 0;
    int bpp = 0;
    // The screen's memory as stored (little-endian RGB565 or xRGB8888);
    // null before the first look. Never changes once handed out.
    std::shared_ptr<const std::string> memory;
    // The rows that differ from generation - 1.
    int first_row = 0, rows = 0;
  };

  // Reads fb only while holding machine_lock.
  FrameWatch(const Framebuffer& fb, std::mutex& machine_lock, Changes& changes,
             std::chrono::microseconds interval = std::chrono::milliseconds(4));

  // Looks at the screen if the interval has passed since the last look.
  void poll();
  // The latest frame if it is newer than generation `since`, waiting at
  // most `wait` for one; else (no change in time, *cut turned true and
  // wake() called, or stop()) the frame `since` names.
  Frame next(uint64_t since, std::chrono::milliseconds wait, const std::atomic<bool>* cut = nullptr);
  Frame latest();
  void wake();
  void stop();

 private:
  // The screen against `last`: true with *next the new generation when it
  // changed. Takes the machine lock, with look_m_ held and m_ not.
  bool look(const Frame& last, Frame* next);

  const Framebuffer& fb_;
  std::mutex& machine_lock_;
  Changes& changes_;
  const std::chrono::microseconds interval_;
  // One look at a time. Taken before m_ and around the machine lock, so
  // never inside the counter's lock: whoever holds the machine lock may
  // move the counter, and a waiter holds the counter's lock to take m_.
  std::mutex look_m_;
  std::mutex m_;  // taken inside the counter's lock, never around another
  std::chrono::steady_clock::time_point last_look_{};
  uint64_t looked_at_ = 0;  // the change count the last look started from
  Frame frame_;
  bool stopped_ = false;
};

}  // namespace vboard
