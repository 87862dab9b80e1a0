// The second serial port, /dev/ttyS1, and the power microcontroller at the
// other end of its line. The port is the slave side of a real
// pseudo-terminal, so the terminal calls of the code under test (tcgetattr,
// tcsetattr, tcflush) act on a real terminal. The microcontroller is a
// thread on the master side: it takes in request frames and answers each
// with a frame of the same command, every byte taking the wire time of 9600
// baud 8N1. The thread starts with the first open of the port and stops
// with the model.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vboard/board.h"

namespace vboard {

// How the microcontroller answers from now on, as a test arranges it. The
// default is a prompt and correct answer.
struct McuReplies {
  enum class Fault {
    kNone,
    kChecksum,     // the checksum is one off
    kStartMarker,  // 0xAA instead of 0x55
    kEndMarker,    // 0xEF instead of 0xFE
    kCommand,      // command 0xA0, with its checksum right
  };
  bool silent = false;                 // no answer; what goes ahead of it still goes
  std::vector<uint8_t> before;         // bytes ahead of each answer: noise, foreign frames
  bool other_first = false;            // an answer of the other command goes ahead of it
  std::chrono::microseconds delay{0};  // from the request's last byte to the first byte sent
  std::chrono::microseconds gap{0};    // between the answer's bytes, on top of their wire time
  Fault fault = Fault::kNone;
};

class PowerMcu : public Device {
 public:
  using Clock = std::chrono::steady_clock;
  // One byte on the line: a start bit, 8 data bits and a stop bit at 9600 baud.
  static constexpr std::chrono::nanoseconds kByteTime{10LL * 1000000000LL / 9600};
  static constexpr uint8_t kAcInCommand = 0xC0;
  static constexpr uint8_t kPowerOffCommand = 0xE0;

  // A frame as both ends write it: markers, command, data, checksum.
  static std::array<uint8_t, 6> frame(uint8_t command, uint8_t data1, uint8_t data2);

  PowerMcu();
  ~PowerMcu() override;
  PowerMcu(const PowerMcu&) = delete;
  PowerMcu& operator=(const PowerMcu&) = delete;

  // Fails with -errno when the host has no pseudo-terminal to give.
  std::unique_ptr<File> open(int flags, int* err) override;

  // The states it reports: AC-in answers carry data 2 = 0 when the adapter
  // is in and 3 when not; power-off answers 1 or 0.
  void set_ac_in(bool in);
  void set_power_off(bool off);

  void set_replies(const McuReplies& r);

  // A line that never falls silent: the pattern over and over, one byte per
  // interval (never faster than the wire), in place of every answer until
  // stopped. Requests are still taken in. A backlog is that many bytes of
  // the stream already waiting in the port, as after a while of babbling;
  // false when they did not reach it within a second.
  bool start_stream(std::vector<uint8_t> pattern, std::chrono::nanoseconds interval = kByteTime, size_t backlog = 0);
  void stop_stream();

  // Every read of the port takes at least this long, as on a loaded
  // system: a line that delivers faster than that never runs dry.
  void set_read_latency(std::chrono::microseconds t) { read_latency_us_ = long(t.count()); }
  std::chrono::microseconds read_latency() const { return std::chrono::microseconds(read_latency_us_.load()); }
  // Every read of the port fails with this errno (0: reads work).
  void set_read_error(int err) { read_error_ = err; }
  int read_error() const { return read_error_.load(); }

  // The port's settings as the code under test left them, and as the boot
  // left them for it. A fresh port is the terminal's default with echo off.
  termios settings();
  void set_settings(const termios& t);

  // Bytes waiting in the port for the code under test to read.
  size_t pending();

  // What reached the microcontroller so far: every byte, and the request
  // frames among them.
  std::vector<uint8_t> received() const;
  unsigned requests() const;

 private:
  struct Pending {
    Clock::time_point due;  // when the byte has crossed the line
    uint8_t byte;
  };

  int start();  // 0 or -errno
  void run();
  void wake();
  void take(const uint8_t* bytes, size_t n, Clock::time_point now);
  void answer(uint8_t command, Clock::time_point request_end);
  void send_due(Clock::time_point now);
  bool next_due(Clock::time_point* when) const;

  mutable std::mutex mu_;
  int master_ = -1;
  int keeper_ = -1;  // holds the slave open, so the master never sees a hang-up
  int wake_ = -1;
  std::string slave_path_;
  std::thread thread_;
  bool stop_ = false;

  bool ac_in_ = true;
  bool power_off_ = false;
  McuReplies replies_;
  std::vector<uint8_t> stream_;
  std::chrono::nanoseconds stream_interval_{kByteTime};
  size_t stream_pos_ = 0;
  Clock::time_point stream_next_;
  std::atomic<long> read_latency_us_{0};  // lock-free on 32-bit targets too
  std::atomic<int> read_error_{0};

  Clock::time_point rx_free_;  // the incoming line is busy until then
  Clock::time_point tx_free_;  // and the outgoing one
  std::array<uint8_t, 6> rx_window_{};
  size_t rx_count_ = 0;
  std::deque<Pending> out_;
  std::vector<uint8_t> received_;
  unsigned requests_ = 0;
};

}  // namespace vboard
