// What keeps a machine on the real-time clock going while nobody calls into
// it: one thread that sleeps until the clock's next deadline (a kernel timer
// due, a byte the microcontroller sends), until a process writes to the
// port, or until a call arms a deadline earlier than the one it sleeps
// for, and then runs what fell due, as the timer interrupt and the UART
// would. It touches the machine only under the machine's lock, and sleeps
// without it. With nothing due and nobody on the port it does not wake.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vboard {

class Machine;

class RealTimeLoop {
 public:
  // m's clock must be real time; the loop runs until destroyed.
  RealTimeLoop(Machine& m, std::mutex& machine_lock);
  ~RealTimeLoop();
  RealTimeLoop(const RealTimeLoop&) = delete;
  RealTimeLoop& operator=(const RealTimeLoop&) = delete;

  // Times the loop has woken since it started: what an idle board costs.
  uint64_t wakeups() const { return wakeups_; }

 private:
  void run();
  void wake();

  Machine& m_;
  std::mutex& lock_;
  int wake_fd_ = -1;  // an eventfd: an earlier deadline, or the end
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakeups_{0};
  std::thread thread_;
};

}  // namespace vboard
