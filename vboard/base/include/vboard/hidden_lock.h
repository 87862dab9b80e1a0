// A mutex for the models' own books that ThreadSanitizer does not see.
// The kernel's ordering points (a spinlock, arming a timer, del_timer_sync)
// are real happens-before edges; the model keeping its records is not, or
// it would order the modules' accesses for them and hide their races.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vboard::tsan {

// Between hide() and unhide() this thread's synchronisation and accesses
// are invisible to ThreadSanitizer; without it they do nothing.
void hide();
void unhide();
// A real edge the model does make: release on one side, acquire on the other.
void acquire(const void* p);
void release(const void* p);

}  // namespace vboard::tsan

namespace vboard {

// Holds a recursive mutex invisibly. Never held while module code or a
// test's hook runs.
class HiddenLock {
 public:
  explicit HiddenLock(std::recursive_mutex& m) : m_(m) { lock(); }
  ~HiddenLock() {
    if (held_) unlock();
  }
  HiddenLock(const HiddenLock&) = delete;
  HiddenLock& operator=(const HiddenLock&) = delete;
  void lock() {
    tsan::hide();
    m_.lock();
    held_ = true;
  }
  void unlock() {
    held_ = false;
    m_.unlock();
    tsan::unhide();
  }
  void wait(std::condition_variable_any& cv) { cv.wait(m_); }

 private:
  std::recursive_mutex& m_;
  bool held_ = false;
};

}  // namespace vboard
