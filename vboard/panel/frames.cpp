/*
 * Turns the framebuffer into numbered snapshots for the threads that wait on them. poll() takes
 * the frame held so far, look() compares it with the screen row by row under the machine lock, and
 * poll() then publishes the result and pokes the change counter. next() and latest() poll before
 * they return a Frame, whose pixels are shared by pointer, not copied.
 */
#include "frames.h"

#include <cstring>

#include "lookout.h"
#include "vboard/fb.h"

namespace vboard {

FrameWatch::FrameWatch(const Framebuffer& fb, std::mutex& machine_lock, Changes& changes,
                       std::chrono::microseconds interval)
    : fb_(fb), machine_lock_(machine_lock), changes_(changes), interval_(interval) {}

bool FrameWatch::look(const Frame& last, Frame* next) {
  const size_t line = fb_.line_length();
  const int height = Framebuffer::kHeight;
  std::shared_ptr<std::string> memory;
  int first = height, end = -1;
  {
    std::lock_guard<std::mutex> machine(machine_lock_);
    const char* mem = reinterpret_cast<const char*>(fb_.memory());
    const std::string* old = last.memory.get();
    // With no copy yet, or one of another size, rows cannot be paired up, so the whole screen
    // counts as changed.
    if (old && old->size() == fb_.size()) {
      for (int row = 0; row < height; ++row) {
        if (std::memcmp(old->data() + row * line, mem + row * line, line) == 0) continue;
        if (first == height) first = row;
        end = row;
      }
      if (end < 0) return false;
    } else {
      first = 0;
      end = height - 1;
    }
    memory = std::make_shared<std::string>(mem, fb_.size());
  }
  next->memory = std::move(memory);
  next->bpp = fb_.bpp();
  next->first_row = first;
  // Both ends are inclusive: changes in rows 10 and 14 alone give 5 rows, the unchanged ones
  // between them included.
  next->rows = end - first + 1;
  next->generation = last.generation + 1;
  return true;
}

// Waiters hear of a new generation once m_ is let go: they take it inside
// the counter's lock.
void FrameWatch::poll() {
  std::lock_guard<std::mutex> one(look_m_);
  Frame last;
  {
    std::lock_guard<std::mutex> hold(m_);
    const auto now = std::chrono::steady_clock::now();
    if (frame_.memory && now - last_look_ < interval_) return;
    last_look_ = now;
    // Read before the comparison, so a change made while look() runs leaves the count past the
    // value next() waits from.
    looked_at_ = changes_.count();
    last = frame_;  // only looks change it, and this is the one
  }
  Frame next;
  if (!look(last, &next)) return;
  {
    std::lock_guard<std::mutex> hold(m_);
    frame_ = std::move(next);
  }
  changes_.poke();
}

FrameWatch::Frame FrameWatch::next(uint64_t since, std::chrono::milliseconds wait, const std::atomic<bool>* cut) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  poll();
  uint64_t seen;
  {
    std::lock_guard<std::mutex> hold(m_);
    seen = looked_at_;
  }
  wait_for_change(
      changes_, seen, deadline, interval_,
      [&] {
        std::lock_guard<std::mutex> hold(m_);
        // Unequal is enough: a caller that names generation 7 while this is at 3 gets frame 3 at
        // once.
        return frame_.generation != since || stopped_ || (cut && *cut);
      },
      [this] { return fb_.mappers() > 0; }, [this] { poll(); });
  std::lock_guard<std::mutex> hold(m_);
  return frame_;
}

FrameWatch::Frame FrameWatch::latest() {
  poll();
  std::lock_guard<std::mutex> hold(m_);
  return frame_;
}

void FrameWatch::wake() { changes_.poke(); }

void FrameWatch::stop() {
  {
    std::lock_guard<std::mutex> hold(m_);
    stopped_ = true;
  }
  changes_.poke();
}

}  // namespace vboard
