// What the panel shows of the machine, as one JSON object, and the actions
// it takes on it. Every function here but the record's expects the
// machine lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vboard {

class EventLog;
class Machine;

// The pen as the panel holds it on the LCD, with the raw point the panel
// model gave for its last sample.
struct PenHold {
  bool down = false;
  int x = 0, y = 0;
  int raw_x = -1, raw_y = -1;
};

// The key word bit of a key by its device name ("left" ... "power"); 0 for
// a name the device has not.
uint8_t key_bit(const std::string& name);

nlohmann::json machine_state(Machine& m, const PenHold& pen);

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

}  // namespace vboard
