// The touch-panel driver. Records are queued as raw panel values and encoded
// when they are read, so a mode change reaches the records still pending,
// as the driver's own sampling would.
#include "vboard/ts.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace vboard {
namespace {

constexpr size_t kMatrixSize = 32;
constexpr size_t kRecordSize = 16;

int32_t get_le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

TsMatrix decode_matrix(const uint8_t* p) {
  TsMatrix m;
  m.An = get_le32(p + 0);
  m.Bn = get_le32(p + 4);
  m.Cn = get_le32(p + 8);
  m.Dn = get_le32(p + 12);
  m.En = get_le32(p + 16);
  m.Fn = get_le32(p + 20);
  m.Divider = get_le32(p + 24);
  m.Sampling_mode = p[28];
  return m;
}

class TsFile : public File {
 public:
  TsFile(TouchDriver& drv, bool nonblock) : drv_(drv), nonblock_(nonblock) {}

  ssize_t read(void* buf, size_t count) override { return drv_.read_record(buf, count, nonblock_); }
  ssize_t write(const void* buf, size_t count) override { return drv_.write_record(buf, count); }

  long ioctl(Request request, void* arg) override {
    // The kernel takes the request as 32 bits; so does the model.
    if ((request & 0xffffffffUL) != TouchDriver::kBatteryRequest) return -ENOTTY;
    if (!arg) return -EFAULT;
    auto* out = static_cast<uint8_t*>(arg);
    auto reading = uint16_t(drv_.battery_);
    out[0] = uint8_t(reading);
    out[1] = uint8_t(reading >> 8);
    return 0;
  }

  size_t ioctl_arg_size(Request request) const override {
    if ((request & 0xffffffffUL) == TouchDriver::kBatteryRequest) return 2;
    return File::ioctl_arg_size(request);
  }

 private:
  TouchDriver& drv_;
  bool nonblock_;
};

std::unique_ptr<File> TouchDriver::open(int flags, int* /*err*/) {
  return std::make_unique<TsFile>(*this, (flags & O_NONBLOCK) != 0);
}

void TouchDriver::press(Event ev, int x, int y) {
  RawPoint p = panel_.sample(x, y);
  press_raw(ev, p.x, p.y);
}

void TouchDriver::press_raw(Event ev, int rx, int ry) {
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
  matrices_.push_back(decode_matrix(static_cast<const uint8_t*>(buf)));
  return ssize_t(kMatrixSize);
}

// A blocking read with nothing pending also fails with EAGAIN: the board
// runs the code under test on the only thread there is, so nothing could
// ever queue a record while the read waited.
ssize_t TouchDriver::read_record(void* buf, size_t count, bool /*nonblock*/) {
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
  uint8_t rec[kRecordSize];
  put_le32(rec + 0, ev.event);
  put_le32(rec + 4, xw);
  put_le32(rec + 8, yw);
  put_le32(rec + 12, uint32_t(int32_t(battery_)));
  std::memcpy(buf, rec, sizeof rec);
  return ssize_t(kRecordSize);
}

}  // namespace vboard
