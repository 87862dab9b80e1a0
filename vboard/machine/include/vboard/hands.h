// What a person does to a machine: keys, the pen on the LCD, the AC
// adapter, the power-off switch the microcontroller reports, the battery
// reading and the jack status word. One per machine; the browser panel and
// the scenario runner act through it, so both press the same way. Every call
// is made under the machine's lock, returns "" or a short human error, and
// moves the machine's change counter on.
//
// A held pen is sampled every 10 ms at its last position, as the device's
// driver samples it, by a deadline on the machine's clock: virtual time
// (tests, the runner) and the real-time loop (daemon, panel demo) see the
// same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vboard/clock.h"

namespace vboard {

class Machine;

enum class PenEvent { kDown, kMove, kUp };

// The pen as held: where on the LCD (or, pressed raw, nowhere on it: x and
// y are -1), and the raw point its last sample gave.
struct PenHold {
  bool down = false;
  bool raw = false;
  int x = 0, y = 0;
  int raw_x = -1, raw_y = -1;
};

class Hands {
 public:
  // The touch driver's sampling period for a held pen.
  static constexpr int64_t kPenSampleNs = 10'000'000;
  // Samples queued that nobody reads are not worth more than this: a pen
  // held while no program reads stops adding to the queue here.
  static constexpr size_t kPenBacklog = 256;
  // A raw pen point is a 12-bit value on each axis.
  static constexpr int kRawMax = 4095;

  // m's clock must outlive this; the machine builds its own.
  explicit Hands(Machine& m);
  Hands(const Hands&) = delete;
  Hands& operator=(const Hands&) = delete;

  // A key of the board description by name, down or up.
  std::string key(const std::string& name, bool down);
  // The pen at an LCD point (0..479, 0..271) through the machine's touch
  // panel, or raw: 12-bit values (0..4095) straight to the touch driver.
  // Down starts the samples, up ends them at the point given; a move only
  // sets where the next sample lands. A down on a held pen, or a move or up
  // on a lifted one, is refused.
  std::string pen(PenEvent e, int x, int y, bool raw = false);
  void ac_in(bool in);
  void power_off(bool off);
  // The battery reading the touch driver answers (16 bits, signed).
  std::string battery(long reading);
  // The jack detector's status word (32 bits, unsigned).
  std::string jack(long long word);

  const PenHold& held() const { return pen_; }

 private:
  void sample(uint32_t event);
  void sample_held();  // the deadline's

  Machine& m_;
  PenHold pen_;
  int64_t next_sample_ = 0;
  Clock::Deadline sampler_;
};

}  // namespace vboard
