#include "vboard/ttys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vboard {

namespace {

// The board's interposer fronts read and write on every thread and, to
// route them, looks at the board the test thread is changing. The
// microcontroller's own thread must not, so it moves bytes with the
// vectored calls, which go straight to the kernel.
ssize_t line_read(int fd, void* buf, size_t n) {
  iovec v{buf, n};
  return ::readv(fd, &v, 1);
}

ssize_t line_write(int fd, const void* buf, size_t n) {
  iovec v{const_cast<void*>(buf), n};
  return ::writev(fd, &v, 1);
}

constexpr uint8_t kStartMarker = 0x55;
constexpr uint8_t kEndMarker = 0xFE;
constexpr uint8_t kAcNotIn = 3;

class PortFile : public File {
 public:
  PortFile(const PowerMcu& mcu, int fd) : mcu_(mcu), fd_(fd) {}
  ~PortFile() override { ::close(fd_); }

  // The board calls these with its interposer stood aside, so the plain
  // calls reach the terminal.
  ssize_t read(void* buf, size_t count) override {
    const std::chrono::microseconds latency = mcu_.read_latency();
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    if (const int err = mcu_.read_error()) return -err;
    const ssize_t n = ::read(fd_, buf, count);
    return n < 0 ? -errno : n;
  }

  ssize_t write(const void* buf, size_t count) override {
    const ssize_t n = ::write(fd_, buf, count);
    return n < 0 ? -errno : n;
  }

  // The board hands out a duplicate of this descriptor: the code under
  // test then holds the terminal itself.
  int backing_fd() const override { return fd_; }

 private:
  const PowerMcu& mcu_;
  int fd_;
};

}  // namespace

std::array<uint8_t, 6> PowerMcu::frame(uint8_t command, uint8_t data1, uint8_t data2) {
  return {kStartMarker, command, data1, data2, uint8_t(command + data1 + data2), kEndMarker};
}

PowerMcu::PowerMcu() = default;

PowerMcu::~PowerMcu() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : {wake_, keeper_, master_})
    if (fd >= 0) ::close(fd);
}

// The terminal and the thread come with the first use, so that a board
// whose port nobody opens costs neither.
int PowerMcu::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return 0;
  auto fail = [this] {
    const int err = errno;
    for (int* fd : {&wake_, &keeper_, &master_}) {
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
  // Bytes waiting on the line must not hold the thread in a write.
  if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) return fail();
  keeper_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper_ < 0) return fail();
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return fail();
  // A terminal echoes by default, which would send every answer straight
  // back to the microcontroller as if the library had written it.
  termios t;
  if (::tcgetattr(keeper_, &t) != 0) return fail();
  t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  if (::tcsetattr(keeper_, TCSANOW, &t) != 0) return fail();
  thread_ = std::thread([this] { run(); });
  return 0;
}

std::unique_ptr<File> PowerMcu::open(int flags, int* err) {
  if (int e = start()) {
    *err = e;
    return nullptr;
  }
  // Never the caller's controlling terminal, whatever it asked for.
  const int fd = ::open(slave_path_.c_str(), (flags & (O_ACCMODE | O_NONBLOCK)) | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *err = -errno;
    return nullptr;
  }
  return std::make_unique<PortFile>(*this, fd);
}

void PowerMcu::wake() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  line_write(wake_, &one, sizeof one);
}

void PowerMcu::set_ac_in(bool in) {
  std::lock_guard<std::mutex> lock(mu_);
  ac_in_ = in;
}

void PowerMcu::set_power_off(bool off) {
  std::lock_guard<std::mutex> lock(mu_);
  power_off_ = off;
}

void PowerMcu::set_replies(const McuReplies& r) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_ = r;
}

bool PowerMcu::start_stream(std::vector<uint8_t> pattern, std::chrono::nanoseconds interval, size_t backlog) {
  if (start() != 0 || pattern.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stream_ = std::move(pattern);
    stream_interval_ = std::max(interval, std::chrono::nanoseconds(kByteTime));
    // The stream takes the line over from whatever was on its way.
    out_.clear();
    std::vector<uint8_t> waiting;
    for (stream_pos_ = 0; stream_pos_ < backlog; ++stream_pos_)
      waiting.push_back(stream_[stream_pos_ % stream_.size()]);
    if (!waiting.empty()) line_write(master_, waiting.data(), waiting.size());
    stream_next_ = Clock::now() + stream_interval_;
  }
  wake();
  // The terminal takes the bytes in on its own time; a test wants all of
  // them there before it calls the code under test.
  for (int tries = 0; tries < 1000; ++tries) {
    if (pending() >= backlog) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

size_t PowerMcu::pending() {
  int waiting = 0;
  if (start() != 0 || ::ioctl(keeper_, FIONREAD, &waiting) != 0) return 0;
  return size_t(waiting);
}

void PowerMcu::stop_stream() {
  std::lock_guard<std::mutex> lock(mu_);
  stream_.clear();
  tx_free_ = Clock::now();
}

termios PowerMcu::settings() {
  termios t{};
  if (start() == 0) ::tcgetattr(keeper_, &t);
  return t;
}

void PowerMcu::set_settings(const termios& t) {
  if (start() == 0) ::tcsetattr(keeper_, TCSANOW, &t);
}

std::vector<uint8_t> PowerMcu::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

unsigned PowerMcu::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void PowerMcu::run() {
  std::unique_lock<std::mutex> lock(mu_);
  bool line_up = true;
  while (!stop_) {
    Clock::time_point now = Clock::now();
    send_due(now);
    Clock::time_point due;
    timespec timeout{};
    const bool timed = next_due(&due);
    if (timed && due > now) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
      timeout.tv_sec = time_t(ns / 1000000000);
      timeout.tv_nsec = long(ns % 1000000000);
    }
    lock.unlock();
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, short(line_up ? POLLIN : 0), 0}};
    ::ppoll(fds, 2, timed ? &timeout : nullptr, nullptr);
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      line_read(wake_, &count, sizeof count);
    }
    uint8_t buf[256];
    ssize_t n = 0;
    if (fds[1].revents & POLLIN) n = line_read(master_, buf, sizeof buf);
    // The keeper holds the slave open, so this cannot happen; if it did,
    // polling the dead line would spin.
    if (!(fds[1].revents & POLLIN) && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) line_up = false;
    lock.lock();
    if (n > 0) take(buf, size_t(n), Clock::now());
  }
}

// Each byte arrives one wire time after the previous one has, or after it
// was written; a request is whole when its sixth byte has arrived.
void PowerMcu::take(const uint8_t* bytes, size_t n, Clock::time_point now) {
  for (size_t i = 0; i < n; ++i) {
    rx_free_ = std::max(rx_free_, now) + kByteTime;
    received_.push_back(bytes[i]);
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

void PowerMcu::answer(uint8_t command, Clock::time_point request_end) {
  auto state_frame = [this](uint8_t cmd) {
    return cmd == kAcInCommand ? frame(cmd, 0, ac_in_ ? 0 : kAcNotIn) : frame(cmd, 0, power_off_ ? 1 : 0);
  };
  Clock::time_point t = std::max(tx_free_, request_end + replies_.delay);
  auto send = [&](uint8_t byte, std::chrono::nanoseconds extra) {
    t += extra + kByteTime;
    out_.push_back({t, byte});
  };
  for (uint8_t b : replies_.before) send(b, {});
  if (replies_.other_first)
    for (uint8_t b : state_frame(command == kAcInCommand ? kPowerOffCommand : kAcInCommand)) send(b, {});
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
    for (size_t i = 0; i < f.size(); ++i)
      send(f[i], i ? std::chrono::nanoseconds(replies_.gap) : std::chrono::nanoseconds{});
  }
  tx_free_ = t;
}

// A byte the terminal cannot take is lost, as a receiver overrun loses it.
void PowerMcu::send_due(Clock::time_point now) {
  while (!out_.empty() && out_.front().due <= now) {
    line_write(master_, &out_.front().byte, 1);
    out_.pop_front();
  }
  if (stream_.empty()) return;
  while (stream_next_ <= now) {
    line_write(master_, &stream_[stream_pos_ % stream_.size()], 1);
    ++stream_pos_;
    stream_next_ += stream_interval_;
  }
}

bool PowerMcu::next_due(Clock::time_point* when) const {
  bool any = false;
  if (!out_.empty()) {
    *when = out_.front().due;
    any = true;
  }
  if (!stream_.empty() && (!any || stream_next_ < *when)) {
    *when = stream_next_;
    any = true;
  }
  return any;
}

}  // namespace vboard
