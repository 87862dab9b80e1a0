#include "vboard/power_mcu.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "vboard/bounded.h"

namespace vboard {

namespace {

constexpr uint8_t kStartMarker = 0x55;
constexpr uint8_t kEndMarker = 0xFE;
constexpr uint8_t kAcNotIn = 3;

int64_t ns(std::chrono::nanoseconds d) { return int64_t(d.count()); }

}  // namespace

// The board calls these with its interposer stood aside, so the plain calls
// reach the terminal. Each brings the line up to date first: what the
// microcontroller sent by now is there to be read or flushed.
class PowerMcu::PortFile : public File {
 public:
  PortFile(std::shared_ptr<PowerMcu> mcu, int fd) : mcu_(std::move(mcu)), fd_(fd) {}
  ~PortFile() override { ::close(fd_); }

  ssize_t read(void* buf, size_t count) override {
    mcu_->clock_.pass(ns(mcu_->read_latency_));
    mcu_->catch_up();
    const ssize_t n = ::read(fd_, buf, count);
    return n < 0 ? -errno : n;
  }

  // The bytes are on the line from now: the microcontroller takes them in
  // at once, stamped with the present.
  ssize_t write(const void* buf, size_t count) override {
    mcu_->catch_up();
    const ssize_t n = ::write(fd_, buf, count);
    const int err = errno;
    if (n > 0) mcu_->in_flight_ += size_t(n);
    mcu_->catch_up();
    return n < 0 ? -err : n;
  }

  int tcflush(int queue) override {
    mcu_->catch_up();
    const int r = ::tcflush(fd_, queue) == 0 ? 0 : -errno;
    // What was still on its way is gone.
    if (r == 0 && queue != TCIFLUSH) mcu_->in_flight_ = 0;
    return r;
  }

  // The board hands out a duplicate of this descriptor: the code under
  // test then holds the terminal itself.
  int backing_fd() const override { return fd_; }

 private:
  std::shared_ptr<PowerMcu> mcu_;
  int fd_;
};

class PowerMcu::Node : public Device {
 public:
  explicit Node(std::shared_ptr<PowerMcu> mcu) : mcu_(std::move(mcu)) {}

  std::unique_ptr<File> open(int flags, int* err) override {
    if (int e = mcu_->start()) {
      *err = e;
      return nullptr;
    }
    // Never the caller's controlling terminal, whatever it asked for.
    const int fd = ::open(mcu_->slave_path_.c_str(), (flags & (O_ACCMODE | O_NONBLOCK)) | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *err = -errno;
      return nullptr;
    }
    return std::make_unique<PortFile>(mcu_, fd);
  }

 private:
  std::shared_ptr<PowerMcu> mcu_;
};

std::array<uint8_t, 6> PowerMcu::frame(uint8_t command, uint8_t data1, uint8_t data2) {
  return {kStartMarker, command, data1, data2, uint8_t(command + data1 + data2), kEndMarker};
}

PowerMcu::PowerMcu(Clock& clock)
    : clock_(clock), deadline_(clock, [this] { catch_up(); }), arrival_(clock, [this] { catch_up(); }) {}

PowerMcu::~PowerMcu() {
  for (int fd : {keeper_, master_})
    if (fd >= 0) ::close(fd);
}

// The terminal comes with the first use, so that a board whose port nobody
// opens costs nothing.
int PowerMcu::start() {
  if (master_ >= 0) return 0;
  auto fail = [this] {
    const int err = errno;
    for (int* fd : {&keeper_, &master_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return -err;
  };
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return fail();
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
    return fail();
  slave_path_ = name;
  // Catching up must never wait: not for requests that have not come, nor
  // on a full terminal.
  if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) return fail();
  keeper_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) return fail();
  // A terminal echoes by default, which would send every answer straight
  // back to the microcontroller as if the library had written it.
  termios t;
  if (::tcgetattr(keeper_, &t) != 0) return fail();
  t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  if (::tcsetattr(keeper_, TCSANOW, &t) != 0) return fail();
  // A loop that keeps the machine in real time learns of the line here.
  deadline_.at(clock_.now());
  return 0;
}

std::shared_ptr<Device> PowerMcu::node() { return std::make_shared<Node>(shared_from_this()); }

void PowerMcu::set_ac_in(bool in) { ac_in_ = in; }
void PowerMcu::set_power_off(bool off) { power_off_ = off; }
void PowerMcu::set_replies(const McuReplies& r) { replies_ = r; }

bool PowerMcu::start_stream(std::vector<uint8_t> pattern, std::chrono::nanoseconds interval, size_t backlog) {
  if (start() != 0 || pattern.empty()) return false;
  catch_up();
  stream_ = std::move(pattern);
  stream_interval_ = std::max(ns(interval), ns(kByteTime));
  // The stream takes the line over from whatever was on its way.
  out_.clear();
  std::vector<uint8_t> waiting;
  for (stream_pos_ = 0; stream_pos_ < backlog; ++stream_pos_) waiting.push_back(stream_[stream_pos_ % stream_.size()]);
  send(waiting.data(), waiting.size());
  stream_next_ = clock_.now() + stream_interval_;
  deadline_.at(stream_next_);
  return pending() >= backlog;
}

void PowerMcu::stop_stream() {
  catch_up();
  stream_.clear();
  tx_free_ = clock_.now();
}

// A terminal moves what the other side wrote into its input queue on its
// own time; a poll waits for that, so the count is exact.
size_t PowerMcu::pending() {
  int waiting = 0;
  if (start() != 0) return 0;
  pollfd p{keeper_, POLLIN, 0};
  ::poll(&p, 1, 0);
  if (::ioctl(keeper_, FIONREAD, &waiting) != 0) return 0;
  return size_t(waiting);
}

termios PowerMcu::settings() {
  termios t{};
  if (start() == 0) ::tcgetattr(keeper_, &t);
  return t;
}

void PowerMcu::set_settings(const termios& t) {
  if (start() == 0) ::tcsetattr(keeper_, TCSANOW, &t);
}

void PowerMcu::catch_up() {
  if (master_ < 0) return;
  const int64_t now = clock_.now();
  uint8_t buf[256];
  ssize_t n;
  while ((n = ::read(master_, buf, sizeof buf)) > 0) {
    take(buf, size_t(n), now);
    in_flight_ -= std::min(in_flight_, size_t(n));
  }
  send_due(now);
  // The terminal hands what was written over on its own time: until it
  // has, every move of the virtual clock looks for it, as the line would
  // have it by then. In real time the machine's loop watches the line.
  if (in_flight_ > 0 && clock_.mode() == Clock::Mode::kVirtual)
    arrival_.after_next_move();
  else
    arrival_.clear();
  int64_t next = out_.empty() ? Clock::kNever : out_.front().due;
  if (!stream_.empty()) next = std::min(next, stream_next_);
  if (next == Clock::kNever)
    deadline_.clear();
  else
    deadline_.at(next);
}

// Each byte arrives one wire time after the previous one has, or after it
// was written; a request is whole when its sixth byte has arrived.
void PowerMcu::take(const uint8_t* bytes, size_t n, int64_t now) {
  for (size_t i = 0; i < n; ++i) {
    rx_free_ = std::max(rx_free_, now) + ns(kByteTime);
    keep_newest(received_, bytes[i], kReceivedKept);
    std::copy(rx_window_.begin() + 1, rx_window_.end(), rx_window_.begin());
    rx_window_.back() = bytes[i];
    rx_count_ = std::min(rx_count_ + 1, rx_window_.size());
    const std::array<uint8_t, 6>& w = rx_window_;
    if (rx_count_ < w.size() || w[0] != kStartMarker || w[5] != kEndMarker || uint8_t(w[1] + w[2] + w[3]) != w[4])
      continue;
    ++requests_;
    rx_count_ = 0;
    if ((w[1] == kAcInCommand || w[1] == kPowerOffCommand) && stream_.empty()) answer(w[1], rx_free_);
  }
}

void PowerMcu::answer(uint8_t command, int64_t request_end) {
  auto state_frame = [this](uint8_t cmd) {
    return cmd == kAcInCommand ? frame(cmd, 0, ac_in_ ? 0 : kAcNotIn) : frame(cmd, 0, power_off_ ? 1 : 0);
  };
  int64_t t = std::max(tx_free_, request_end + ns(replies_.delay));
  auto queue = [&](uint8_t byte, int64_t extra) {
    t += extra + ns(kByteTime);
    out_.push_back({t, byte});
  };
  for (uint8_t b : replies_.before) queue(b, 0);
  if (replies_.other_first)
    for (uint8_t b : state_frame(command == kAcInCommand ? kPowerOffCommand : kAcInCommand)) queue(b, 0);
  if (!replies_.silent) {
    std::array<uint8_t, 6> f = state_frame(command);
    switch (replies_.fault) {
      case McuReplies::Fault::kNone:
        break;
      case McuReplies::Fault::kChecksum:
        ++f[4];
        break;
      case McuReplies::Fault::kStartMarker:
        f[0] = 0xAA;
        break;
      case McuReplies::Fault::kEndMarker:
        f[5] = 0xEF;
        break;
      case McuReplies::Fault::kCommand:
        f = frame(0xA0, f[2], f[3]);
        break;
    }
    for (size_t i = 0; i < f.size(); ++i) queue(f[i], i ? ns(replies_.gap) : 0);
  }
  tx_free_ = t;
}

// A byte the terminal cannot take is lost, as a receiver overrun loses it.
void PowerMcu::send(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  const ssize_t sent = ::write(master_, bytes, n);
  (void)sent;
}

void PowerMcu::send_due(int64_t now) {
  std::vector<uint8_t> due;
  while (!out_.empty() && out_.front().due <= now) {
    due.push_back(out_.front().byte);
    out_.pop_front();
  }
  for (; !stream_.empty() && stream_next_ <= now; stream_next_ += stream_interval_)
    due.push_back(stream_[stream_pos_++ % stream_.size()]);
  send(due.data(), due.size());
}

}  // namespace vboard
