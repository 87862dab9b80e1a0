#include "vboard/real_time_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "vboard/machine.h"
#include "vboard/nanoseconds.h"

namespace vboard {

RealTimeLoop::RealTimeLoop(Machine& m, std::mutex& machine_lock) : m_(m), lock_(machine_lock) {
  if (m_.clock.mode() != Clock::Mode::kRealTime) throw std::invalid_argument("RealTimeLoop: the clock is virtual");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "RealTimeLoop: eventfd");
  {
    std::lock_guard<std::mutex> hold(lock_);
    m_.clock.set_waker([this] { wake(); });
  }
  thread_ = std::thread([this] { run(); });
}

RealTimeLoop::~RealTimeLoop() {
  stop_ = true;
  wake();
  thread_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    m_.clock.set_waker(nullptr);
    m_.clock.sleeping_until(Clock::kNever);
  }
  ::close(wake_fd_);
}

void RealTimeLoop::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void RealTimeLoop::run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    // A timer callback may have changed what the board shows.
    if (m_.clock.run_due() > 0) m_.changes.bump();
    const int64_t next = m_.clock.next_deadline();
    // Whoever arms an earlier one from now on wakes this sleep.
    m_.clock.sleeping_until(next);
    const int line = m_.mcu->line_fd();
    const int64_t left = next == Clock::kNever ? -1 : std::max<int64_t>(0, next - m_.clock.now());
    hold.unlock();

    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {line, POLLIN, 0}};
    timespec t{};
    set_ns(&t, left);
    const int n = ::ppoll(p, line >= 0 ? 2 : 1, left < 0 ? nullptr : &t, nullptr);
    ++wakeups_;
    uint64_t count;
    if (n > 0 && (p[0].revents & POLLIN)) (void)!::read(wake_fd_, &count, sizeof count);

    hold.lock();
    // What a process wrote to the port itself reaches the microcontroller
    // at once, stamped with the present.
    if (n > 0 && line >= 0 && p[1].revents) {
      m_.mcu->catch_up();
      m_.changes.bump();
    }
  }
}

}  // namespace vboard
