// Where the code under test's clock and sleep calls go: a machine's own
// Clock in the process, or the shared clock of a board in a daemon, which
// a client reaches over its socket.
#pragma once

#include <time.h>

#include <cstdint>

namespace vboard {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // clock_gettime for a clock the board keeps (true, *ts set); false for one
  // it does not, such as CPU time, which the host answers.
  virtual bool read_clock(clockid_t id, timespec* ts) = 0;
  // A sleep of the code under test: 0, or -errno (a real-time sleep cut short
  // by a signal: -EINTR, with the rest in *left_ns).
  virtual int sleep_for(int64_t ns, int64_t* left_ns) = 0;
  // An absolute sleep until clock id reads `target` (clock_nanosleep with
  // TIMER_ABSTIME; `now` is what it reads at the call): 0 or -errno. A
  // source whose sleeps end on ticks ends it as the device's kernel ends an
  // absolute one; by default it is the relative sleep to there.
  virtual int sleep_until_reading(clockid_t, int64_t target, int64_t now) {
    return sleep_for(target > now ? target - now : 0, nullptr);
  }
};

}  // namespace vboard
