// The touch-panel driver behind /dev/ts. A write of the 32-byte calibration
// record sets the coefficients and the reporting mode; reads hand out one
// 16-byte event record each, raw panel values in bits 0-11 or the display
// position by the record's own mapping in bits 16-31; a non-blocking read
// with nothing pending fails with EAGAIN. It also answers the battery request.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "vboard/device.h"
#include "vboard/touch_panel.h"

namespace vboard {

struct TsMatrix {
  int32_t An, Bn, Cn, Dn, En, Fn, Divider;
  uint8_t Sampling_mode;
};

// The 32-byte calibration record as written to the driver: seven signed
// little-endian words, the mode byte at 28, three pad bytes.
TsMatrix decode_matrix(const uint8_t* record);

class TouchDriver : public std::enable_shared_from_this<TouchDriver> {
 public:
  static constexpr Request kBatteryRequest = ioc::make(ioc::kRead, 'f', 14, 2);
  enum Event : uint32_t { kPenDown = 1, kPenMove = 2, kPenUp = 3, kNothing = 4 };
  // Calibration records kept, at most (see bounded.h).
  static constexpr size_t kMatricesKept = 64;
  // Event records waiting for a reader, at most: twice the pen's longest
  // press. Past it the oldest go, so a pen pressed on the panel while no
  // program reads costs a fixed amount.
  static constexpr size_t kPendingKept = 2 * 65536;

  explicit TouchDriver(TouchPanel& panel) : panel_(panel) {}

  // The node face: calibration records in, event records out, the battery
  // request. Needs the model in a shared_ptr.
  std::shared_ptr<Device> node();

  // A pen event at a display point; the panel turns it into raw values.
  void press(Event ev, int x, int y);
  // An event with the raw panel values given directly.
  void press_raw(Event ev, int rx, int ry);
  size_t pending() const { return queue_.size(); }
  // Called when a read finds nothing pending: the virtual pen acts here.
  void on_idle(std::function<void()> f) { idle_ = std::move(f); }

  // The newest records written, oldest first; the last is the one in force.
  // The newest calibration records (a bounded few), and how many came in all.
  const std::vector<TsMatrix>& matrices() const { return matrices_; }
  size_t matrices_taken() const { return matrices_taken_; }
  bool raw_mode() const { return !matrices_.empty() && matrices_.back().Sampling_mode != 0; }
  // The display point a raw point maps to by the last record (exact
  // arithmetic); false while there is none or its divider is 0.
  bool map(int rx, int ry, int* x, int* y) const;

  void set_battery(int16_t reading) { battery_ = reading; }
  int16_t battery() const { return battery_; }

 private:
  class OpenFile;
  ssize_t read_record(void* buf, size_t count);
  ssize_t write_record(const void* buf, size_t count);

  struct Pending {
    uint32_t event;
    int rx, ry;
  };
  TouchPanel& panel_;
  std::deque<Pending> queue_;
  std::vector<TsMatrix> matrices_;
  size_t matrices_taken_ = 0;
  std::function<void()> idle_;
  int16_t battery_ = 800;
};

}  // namespace vboard
