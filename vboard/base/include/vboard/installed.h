// The one way code that is not handed an object finds it: the interposer
// finds the machine, the kernel's C entry points find the kernel. Installing
// is scoped: the previous object comes back when the scope ends. One slot
// per kind, read from any thread (the kernel's interrupt thread included).
#pragma once

#include <atomic>

namespace vboard {

template <typename T>
class Installed {
 public:
  static T* get() { return slot().load(std::memory_order_acquire); }

  explicit Installed(T& t) : previous_(slot().exchange(&t, std::memory_order_acq_rel)) {}
  ~Installed() { slot().store(previous_, std::memory_order_release); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  static std::atomic<T*>& slot() {
    static std::atomic<T*> s{nullptr};
    return s;
  }
  T* previous_;
};

}  // namespace vboard
