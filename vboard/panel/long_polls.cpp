/*
 * Slots queue themselves in arrival order under one mutex; a new slot at the cap removes and wakes
 * the front one, and a destructor unlinks its own.
 */
#include "long_polls.h"

#include <algorithm>

namespace vboard {

LongPolls::Slot::Slot(LongPolls& polls, std::function<void()> wake) : polls_(polls), wake_(std::move(wake)) {
  std::function<void()> wake_oldest;
  {
    std::lock_guard<std::mutex> hold(polls_.m_);
    if (!polls_.waiting_.empty() && polls_.waiting_.size() >= polls_.cap_) {
      Slot* oldest = polls_.waiting_.front();
      polls_.waiting_.pop_front();
      oldest->cut_ = true;
      // Copied, since the oldest slot may be destroyed once the lock is released.
      wake_oldest = oldest->wake_;
    }
    polls_.waiting_.push_back(this);
  }
  // Outside the lock: the wake takes its watch's own lock.
  if (wake_oldest) wake_oldest();
}

LongPolls::Slot::~Slot() {
  std::lock_guard<std::mutex> hold(polls_.m_);
  auto it = std::find(polls_.waiting_.begin(), polls_.waiting_.end(), this);
  // A slot that was cut has already left the list.
  if (it != polls_.waiting_.end()) polls_.waiting_.erase(it);
}

size_t LongPolls::waiting() const {
  std::lock_guard<std::mutex> hold(m_);
  return waiting_.size();
}

}  // namespace vboard
