// The second serial port, /dev/ttyS1, and the power microcontroller at the
// other end of its line. The port is the slave side of a real
// pseudo-terminal, so the terminal calls of the code under test (tcgetattr,
// tcsetattr, tcflush) act on a real terminal. The microcontroller sits on
// the master side and keeps its time by the board's clock: it takes in
// request frames and answers each with a frame of the same command, every
// byte taking the wire time of 9600 baud 8N1 on that clock. It has no
// thread: it keeps a deadline on the clock at its next byte due, and
// catches up whenever the code under test touches the port, so every byte
// due by then is in the terminal before the code reads it. What a process
// writes to the terminal itself (through a daemon) is taken in when the
// machine's loop sees the line readable (line_fd). The terminal comes with
// the first open of the port.
#pragma once

#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vboard/clock.h"
#include "vboard/device.h"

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

class PowerMcu : public std::enable_shared_from_this<PowerMcu> {
 public:
  // One byte on the line: a start bit, 8 data bits and a stop bit at 9600 baud.
  static constexpr std::chrono::nanoseconds kByteTime{10LL * 1000000000LL / 9600};
  static constexpr uint8_t kAcInCommand = 0xC0;
  static constexpr uint8_t kPowerOffCommand = 0xE0;

  // A frame as both ends write it: markers, command, data, checksum.
  static std::array<uint8_t, 6> frame(uint8_t command, uint8_t data1, uint8_t data2);

  // Keeps a deadline on the board's clock, which must outlive it.
  explicit PowerMcu(Clock& clock);
  ~PowerMcu();
  PowerMcu(const PowerMcu&) = delete;
  PowerMcu& operator=(const PowerMcu&) = delete;

  // The node face: the port. Its opens fail with -errno when the host has
  // no pseudo-terminal to give. Needs the model in a shared_ptr.
  std::shared_ptr<Device> node();

  // The states it reports: AC-in answers carry data 2 = 0 when the adapter
  // is in and 3 when not; power-off answers 1 or 0.
  void set_ac_in(bool in);
  void set_power_off(bool off);
  bool ac_in() const { return ac_in_; }
  bool power_off() const { return power_off_; }

  void set_replies(const McuReplies& r);

  // A line that never falls silent: the pattern over and over, one byte per
  // interval (never faster than the wire), in place of every answer until
  // stopped. Requests are still taken in. A backlog is that many bytes of
  // the stream already waiting in the port, as after a while of babbling;
  // false when the port could not be made or did not take them.
  bool start_stream(std::vector<uint8_t> pattern, std::chrono::nanoseconds interval = kByteTime, size_t backlog = 0);
  void stop_stream();

  // Every read of the port takes this long on the board's clock, as on a
  // loaded system: a line that delivers faster than that never runs dry.
  void set_read_latency(std::chrono::microseconds t) { read_latency_ = t; }

  // The port's settings as the code under test left them, and as the boot
  // left them for it. A fresh port is the terminal's default with echo off.
  termios settings();
  void set_settings(const termios& t);

  // Bytes waiting in the port for the code under test to read.
  size_t pending();

  // The microcontroller's end of the line, readable when a process wrote
  // to the port; -1 before the first open. catch_up() takes the bytes in.
  int line_fd() const { return master_; }
  // Brings the line up to the clock's present: takes in what the code under
  // test wrote, and puts into the terminal every byte due by now.
  void catch_up();

  // What reached the microcontroller: the newest bytes, at most
  // kReceivedKept (see bounded.h), and the count of request frames among
  // all it ever received.
  static constexpr size_t kReceivedKept = 64 * 1024;
  const std::vector<uint8_t>& received() const { return received_; }
  unsigned requests() const { return requests_; }

 private:
  class Node;
  class PortFile;
  // Times are nanoseconds on the board's clock.
  struct Pending {
    int64_t due;  // when the byte has crossed the line
    uint8_t byte;
  };

  int start();  // 0 or -errno
  void take(const uint8_t* bytes, size_t n, int64_t now);
  void answer(uint8_t command, int64_t request_end);
  void send(const uint8_t* bytes, size_t n);
  void send_due(int64_t now);

  Clock& clock_;
  int master_ = -1;
  int keeper_ = -1;  // holds the slave open, so the master never sees a hang-up
  std::string slave_path_;

  bool ac_in_ = true;
  bool power_off_ = false;
  McuReplies replies_;
  std::vector<uint8_t> stream_;
  int64_t stream_interval_ = kByteTime.count();
  size_t stream_pos_ = 0;
  int64_t stream_next_ = 0;
  std::chrono::microseconds read_latency_{0};

  int64_t rx_free_ = 0;  // the incoming line is busy until then
  int64_t tx_free_ = 0;  // and the outgoing one
  std::array<uint8_t, 6> rx_window_{};
  size_t rx_count_ = 0;
  std::deque<Pending> out_;
  std::vector<uint8_t> received_;
  unsigned requests_ = 0;
  size_t in_flight_ = 0;  // written to the port, not yet taken in
  Clock::Deadline deadline_;  // at the next byte due
  Clock::Deadline arrival_;   // while bytes written are on their way
};

}  // namespace vboard
