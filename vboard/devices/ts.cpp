// The touch-panel driver. Records are queued as raw panel values and encoded
// when they are read, so a mode change reaches the records still pending,
// as the driver's own sampling would.
#include "vboard/ts.h"

#include <cerrno>

#include "vboard/bounded.h"
#include "vboard/le.h"

namespace vboard {
namespace {

constexpr size_t kMatrixSize = 32;
constexpr size_t kRecordSize = 16;

}  // namespace

TsMatrix decode_matrix(const uint8_t* p) {
  TsMatrix m;
  m.An = le::s32(p + 0);
  m.Bn = le::s32(p + 4);
  m.Cn = le::s32(p + 8);
  m.Dn = le::s32(p + 12);
  m.En = le::s32(p + 16);
  m.Fn = le::s32(p + 20);
  m.Divider = le::s32(p + 24);
  m.Sampling_mode = p[28];
  return m;
}

class TouchDriver::OpenFile : public File {
 public:
  explicit OpenFile(std::shared_ptr<TouchDriver> drv) : drv_(std::move(drv)) {}

  ssize_t read(void* buf, size_t count) override { return drv_->read_record(buf, count); }
  ssize_t write(const void* buf, size_t count) override { return drv_->write_record(buf, count); }

  RequestTable requests() const override {
    static constexpr RequestRow kRows[] = {{kBatteryRequest, 2, ioc::kRead, [](File& f, Request, void* arg) -> long {
                                              le::put16(static_cast<uint8_t*>(arg),
                                                        uint16_t(static_cast<OpenFile&>(f).drv_->battery_));
                                              return 0;
                                            }}};
    return table_of(kRows);
  }

 private:
  std::shared_ptr<TouchDriver> drv_;
};

std::shared_ptr<Device> TouchDriver::node() {
  return std::make_shared<ModelNode<TouchDriver, OpenFile>>(shared_from_this());
}

void TouchDriver::press(Event ev, int x, int y) {
  RawPoint p = panel_.sample(x, y);
  press_raw(ev, p.x, p.y);
}

void TouchDriver::press_raw(Event ev, int rx, int ry) {
  if (queue_.size() >= kPendingKept) queue_.pop_front();
  queue_.push_back(Pending{ev, rx, ry});
}

bool TouchDriver::map(int rx, int ry, int* x, int* y) const {
  if (matrices_.empty() || matrices_.back().Divider == 0) return false;
  const TsMatrix& m = matrices_.back();
  int64_t nx = int64_t(m.An) * rx + int64_t(m.Bn) * ry + m.Cn;
  int64_t ny = int64_t(m.Dn) * rx + int64_t(m.En) * ry + m.Fn;
  *x = int(nx / m.Divider);
  *y = int(ny / m.Divider);
  return true;
}

ssize_t TouchDriver::write_record(const void* buf, size_t count) {
  if (count != kMatrixSize) return -EINVAL;
  if (!buf) return -EFAULT;
  keep_newest(matrices_, decode_matrix(static_cast<const uint8_t*>(buf)), kMatricesKept);
  ++matrices_taken_;
  return ssize_t(kMatrixSize);
}

// A blocking read with nothing pending also fails with EAGAIN: the board
// runs the code under test on the only thread there is, so nothing could
// ever queue a record while the read waited.
ssize_t TouchDriver::read_record(void* buf, size_t count) {
  if (count < kRecordSize) return -EINVAL;
  if (!buf) return -EFAULT;
  if (queue_.empty() && idle_) idle_();
  if (queue_.empty()) return -EAGAIN;

  Pending ev = queue_.front();
  queue_.pop_front();
  // The raw bits stay in the low half in calibrated mode too, as the
  // device's driver leaves them; a reader must take only the half it wants.
  uint32_t xw = uint32_t(ev.rx) & 0xfff;
  uint32_t yw = uint32_t(ev.ry) & 0xfff;
  if (!raw_mode()) {
    int dx = 0, dy = 0;  // no usable matrix yet: position 0
    map(ev.rx, ev.ry, &dx, &dy);
    xw |= (uint32_t(dx) & 0xffff) << 16;
    yw |= (uint32_t(dy) & 0xffff) << 16;
  }
  auto* rec = static_cast<uint8_t*>(buf);
  le::put32(rec + 0, ev.event);
  le::put32(rec + 4, xw);
  le::put32(rec + 8, yw);
  le::put32(rec + 12, uint32_t(int32_t(battery_)));
  return ssize_t(kRecordSize);
}

}  // namespace vboard
