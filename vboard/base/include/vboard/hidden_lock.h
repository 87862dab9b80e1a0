// A mutex for the models' own books that ThreadSanitizer does not see.
// The kernel's ordering points (a spinlock, arming a timer, del_timer_sync)
// are real happens-before edges; the model keeping its records is not, or
// it would order the modules' accesses for them and hide their races.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define VB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VB_TSAN 1
#endif
#endif

namespace vboard::tsan {

// Between hide() and unhide() this thread's synchronisation and accesses
// are invisible to ThreadSanitizer; without it they do nothing, inline, as
// the models take their lock on every kernel call. acquire and release
// are a real edge the model does make: release on one side, acquire on the
// other.
#ifdef VB_TSAN
void hide();
void unhide();
void acquire(const void* p);
void release(const void* p);
#else
inline void hide() {}
inline void unhide() {}
inline void acquire(const void*) {}
inline void release(const void*) {}
#endif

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
