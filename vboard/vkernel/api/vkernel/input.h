// The kernel model's input core: between what a driver reports and what
// readers of the event interface receive stand 2.6.11's rules:
//  - an event of a type the device did not declare in evbit, or a key it did
//    not declare in keybit, is dropped;
//  - a key event equal to the key's current state is dropped (a press of a
//    key that is down, a release of one that is up);
//  - a SYN_REPORT with no event passed since the previous one is dropped;
//    the flag for that lives in the driver's struct, so in a zeroed one the
//    device's first report passes whatever came before it;
//  - a driver that set rep[REP_DELAY] or rep[REP_PERIOD] before registering
//    repeats keys itself; with both left at 0 the core takes 250 and 33 ms
//    and, if the device declares EV_REP, sends value-2 events (and a report)
//    for the last key pressed while it stays down.
// Readers get struct input_event records stamped with the time since the
// kernel started, by its virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "linux/input.h"
#include "vkernel/record.h"
#include "vkernel/time.h"

namespace vkernel {

// A record as readers get it (the input_event function hides the bare name).
using InputEvent = struct ::input_event;

// One input_event call as the driver made it, before any rule applied.
struct InputCall {
  std::string device;  // its name; "?" for a device that is not registered
  unsigned long jiffies;
  unsigned type, code;
  int value;
};

class InputCore {
 public:
  // A reader that does not read keeps its newest events, at most this
  // many; the driver's calls are kept the same way (see bounded.h).
  static constexpr size_t kReaderQueue = 1024;
  static constexpr size_t kCallsKept = 16 * 1024;

  // Events are stamped with time's jiffies. repeat is the timer callback of
  // the core's key repeat: it has only its data, the device, so whoever can
  // find this core from there hands it in, and it calls repeat_key.
  InputCore(Locks& locks, Record& record, const Time& time, void (*repeat)(unsigned long))
      : locks_(locks), record_(record), time_(time), repeat_(repeat) {}
  InputCore(const InputCore&) = delete;
  InputCore& operator=(const InputCore&) = delete;

  // --- The driver's side, reached through the C entry points.
  void register_device(input_dev* dev);
  void unregister_device(input_dev* dev);
  void event(input_dev* dev, unsigned type, unsigned code, int value);
  // Memory in [begin, end) is being freed: registered devices inside it are
  // noted as misuse and forgotten. Returns how many there were.
  size_t forget_within(uintptr_t begin, uintptr_t end);
  // The repeat timer of a device the core repeats keys for has fired.
  void repeat_key(input_dev* dev);

  // --- For tests and the board.
  // The registered device of that name, or nullptr.
  const input_dev* find(const std::string& name) const;
  size_t registered() const { return devices_.size(); }
  // True when the core repeats the device's keys itself.
  bool core_repeats(const input_dev* dev) const;

  // A reader of a registered device: > 0, or -ENODEV. It receives what
  // passes the rules from now on; once the device is unregistered it keeps
  // what it had not read yet and gets nothing more.
  int open(const std::string& name);
  // Everything received since the last read, oldest first; empty for an
  // unknown reader.
  std::vector<InputEvent> read(int reader);
  int close(int reader);  // 0, or -EBADF

  const std::vector<InputCall>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

 private:
  struct Reader {
    const input_dev* dev;  // nullptr once the device is gone
    std::deque<InputEvent> queue;
  };

  void pass(input_dev* dev, unsigned type, unsigned code, int value);
  void drop_device(input_dev* dev);

  Locks& locks_;
  Record& record_;
  const Time& time_;
  void (*const repeat_)(unsigned long);
  std::map<input_dev*, std::string> devices_;  // registered, with their names
  std::map<int, Reader> readers_;
  int next_reader_ = 1;
  std::vector<InputCall> calls_;
};

}  // namespace vkernel
