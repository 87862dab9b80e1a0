// What the panel shows of the machine. The state is copied out under the
// machine lock (a few hundred bytes) and made JSON after it is released;
// a StateWatch tells long polls of a change without building anything
// while the board stands still. The record's readers take no machine lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "vboard/changes.h"
#include "vboard/hands.h"
#include "vboard/mixer.h"

namespace vboard {

class EventLog;
class Machine;

// The panel's recording of a scenario, as the page shows it.
struct RecordState {
  bool available = false;  // the panel was given a directory for them
  bool recording = false;
  size_t steps = 0, screenshots = 0;
  // The folder of the recording going on, or of the last one.
  std::string path;
  bool saved = false;  // the last one's scenario is written and can be downloaded
  std::string note;    // why the last one stopped by itself, or what went wrong
};

// Every value the page shows.
struct MachineState {
  uint8_t keys = 0;
  std::array<bool, 3> leds{};
  bool host_power = false;
  bool ac_in = false, power_off = false;
  unsigned mcu_requests = 0;
  int16_t battery = 0;
  uint32_t jack = 0;
  int video_mode = 0;
  bool lcd_on = false;
  Mixer::Registers registers{};
  bool speaker = false, earphone = false;
  int bpp = 0;
  size_t ts_pending = 0;
  bool raw_mode = false;
  size_t matrices = 0;
  PenHold pen;
  size_t events = 0;
  RecordState record;

  bool operator==(const MachineState& o) const;
  bool operator!=(const MachineState& o) const { return !(*this == o); }
};

// With the machine lock held.
MachineState read_state(Machine& m);
nlohmann::json to_json(const MachineState& s);

// The record has a lock of its own, held only while it notes which events
// there are, so these two need the machine lock not at all: reading the
// record never holds up the board.

// Events from index `since` on, at most `limit`: {"from", "next", "events"},
// each event as the record's JSON line with its printed form in "text".
// A log cleared since then starts again from 0.
nlohmann::json events_since(const EventLog& log, size_t since, size_t limit);

// The next lines of the record's JSON lines download: events from *next
// on, numbered below end, a few hundred at a time; *next moves past them.
// Events the record dropped meanwhile are skipped. Empty when none is left.
std::string events_jsonl(const EventLog& log, size_t* next, size_t end);

// The state as the page gets it, with "v", a version that differs
// whenever the state does. Waiters sleep on the machine's change counter;
// once it moves, they look at the machine (through read, which takes the
// machine lock itself) at most once per interval, and the JSON is built
// only when what they saw changed.
class StateWatch {
 public:
  struct Doc {
    std::string v;
    std::shared_ptr<const std::string> body;
  };

  StateWatch(Changes& changes, std::function<MachineState()> read, std::chrono::milliseconds interval);
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // The state now.
  Doc now();
  // The state once its version is not `held`: at once if it is already
  // another, else on a change, at `until`, when *cut turns true (then
  // wake() must follow), or on stop().
  Doc next(const std::string& held, std::chrono::steady_clock::time_point until, const std::atomic<bool>* cut);
  void wake();
  // Ends every wait, for good.
  void stop();

 private:
  void look();
  bool settled(const std::string& held, const std::atomic<bool>* cut);

  Changes& changes_;
  const std::function<MachineState()> read_;
  const std::chrono::milliseconds interval_;
  std::mutex look_m_;  // one look at a time; taken before m_, never inside it
  std::mutex m_;  // taken inside the counter's lock, never around it
  bool seen_ = false;
  MachineState last_;  // under look_m_
  uint64_t looked_at_ = 0;  // the change count the last look started from, under look_m_
  Doc doc_;
  bool stopped_ = false;
};

}  // namespace vboard
