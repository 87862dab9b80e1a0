// The loop that keeps a machine's real time: it sleeps until the next
// deadline, and a call that arms an earlier one wakes it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vboard/machine.h"
#include "vboard/real_time_loop.h"

namespace vboard {
namespace {

constexpr int64_t kHour = 3600LL * 1000000000;

TEST(RealTimeLoop, AnEarlierDeadlineArmedByACallWakesItsSleep) {
  Options o;
  o.clock = Clock::Mode::kRealTime;
  o.panelio = false;  // nothing of the machine's own is due
  Machine m(o);
  std::mutex lock;
  std::condition_variable cv;
  bool ran = false;
  Clock::Deadline later(m.clock, [] {});
  Clock::Deadline sooner(m.clock, [&] {
    ran = true;
    cv.notify_all();
  });
  RealTimeLoop loop(m, lock);
  int64_t far;
  {
    std::lock_guard<std::mutex> hold(lock);
    far = m.clock.now() + kHour;
    later.at(far);
  }
  // The loop goes to sleep for the hour.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (m.clock.asleep_until() == far) break;
    }
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> hold(lock);
  sooner.at(m.clock.now());
  // Without the wake-up this waits the hour, and the test times out.
  cv.wait(hold, [&] { return ran; });
  EXPECT_EQ(m.clock.next_deadline(), far);
}

}  // namespace
}  // namespace vboard
