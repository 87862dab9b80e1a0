// The long polls waiting at once, at most a cap of them: one more answers
// the one that has waited longest, so pages left open (each holds a state
// and a frame poll) cannot take every worker, and a page that loses its
// poll only asks again.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace vboard {

class LongPolls {
 public:
  explicit LongPolls(size_t cap) : cap_(cap) {}

  // A poll, for as long as it waits. When newer ones crowd it out, cut()
  // turns true and wake runs, to end its wait.
  class Slot {
   public:
    Slot(LongPolls& polls, std::function<void()> wake);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    const std::atomic<bool>* cut() const { return &cut_; }

   private:
    friend class LongPolls;
    LongPolls& polls_;
    const std::function<void()> wake_;
    std::atomic<bool> cut_{false};
  };

  size_t waiting() const;

 private:
  const size_t cap_;
  mutable std::mutex m_;
  std::list<Slot*> waiting_;  // oldest first
};

}  // namespace vboard
