/*
 * Copies the board's values into a plain struct, compares and serializes such copies, pages the
 * event record, and keeps the versioned document that long polls wait on. A look reads the state
 * through the callback and ends there if it equals the last one; otherwise it builds the JSON,
 * stores it under m_ and pokes the counter, so that sleeping waiters compare versions again. Looks
 * run one at a time under look_m_, while m_ is held just to swap or read the document.
 */
#include "state.h"

#include <fcntl.h>

#include <algorithm>
#include <tuple>

#include "lookout.h"
#include "vboard/machine.h"

namespace vboard {
namespace {

using nlohmann::json;

// References, not copies. A field missing here would not count as a change, and waiters would go
// on holding a document with its old value.
auto fields(const MachineState& s) {
  const PenHold& p = s.pen;
  const RecordState& r = s.record;
  return std::tie(s.keys, s.leds, s.host_power, s.ac_in, s.power_off, s.mcu_requests, s.battery, s.jack, s.video_mode,
                  s.lcd_on, s.registers, s.speaker, s.earphone, s.bpp, s.ts_pending, s.raw_mode, s.matrices, p.down,
                  p.raw, p.x, p.y, p.raw_x, p.raw_y, s.events, r.available, r.recording, r.steps, r.screenshots,
                  r.path, r.saved, r.note);
}

}  // namespace

bool MachineState::operator==(const MachineState& o) const {
  return fields(*this) == fields(o);
}

// The record member keeps its defaults: nothing here fills it from the machine.
MachineState read_state(Machine& m) {
  MachineState s;
  s.keys = m.soc.keys();
  s.leds = {m.soc.led(0), m.soc.led(1), m.soc.led(2)};
  s.host_power = m.soc.host_power();
  s.ac_in = m.mcu->ac_in();
  s.power_off = m.mcu->power_off();
  s.mcu_requests = m.mcu->requests();
  s.battery = m.ts->battery();
  s.jack = m.jack->status();
  s.video_mode = m.video->mode();
  s.lcd_on = m.video->lcd_on();
  s.registers = m.mixer->registers();
  s.speaker = m.mixer->speaker();
  s.earphone = m.mixer->earphone();
  s.bpp = m.fb->bpp();
  s.ts_pending = m.ts->pending();
  s.raw_mode = m.ts->raw_mode();
  s.matrices = m.ts->matrices_taken();
  s.pen = m.hands.held();
  s.events = m.log.total();
  return s;
}

json to_json(const MachineState& s) {
  json keys = json::array();
  // The device's key names, in key-word order.
  for (const board::Key& k : board::kKeys)
    keys.push_back({{"name", std::string(k.name)}, {"bit", k.bit()}, {"down", (s.keys & k.bit()) != 0}});
  const PenHold& pen = s.pen;
  return {
      {"keys", keys},
      {"leds", s.leds},
      {"host_power", s.host_power},
      {"mcu", {{"ac_in", s.ac_in}, {"power_off", s.power_off}, {"requests", s.mcu_requests}}},
      {"battery", s.battery},
      {"jack", s.jack},
      {"video", {{"mode", s.video_mode}, {"lcd_on", s.lcd_on}}},
      {"mixer", {{"registers", s.registers}, {"speaker", s.speaker}, {"earphone", s.earphone}}},
      {"lcd", {{"width", Framebuffer::kWidth}, {"height", Framebuffer::kHeight}, {"bpp", s.bpp}}},
      {"touch", {{"pending", s.ts_pending}, {"raw_mode", s.raw_mode}, {"matrices", s.matrices}}},
      {"pen", {{"down", pen.down}, {"raw", pen.raw}, {"x", pen.x}, {"y", pen.y}, {"raw_x", pen.raw_x}, {"raw_y", pen.raw_y}}},
      {"events", s.events},
      {"record",
       {{"available", s.record.available},
        {"recording", s.record.recording},
        {"steps", s.record.steps},
        {"screenshots", s.record.screenshots},
        {"path", s.record.path},
        {"saved", s.record.saved},
        {"note", s.record.note}}},
  };
}

json events_since(const EventLog& log, size_t since, size_t limit) {
  // A number past the end is a page from before a restart: start over.
  if (since > log.total()) since = 0;
  // Where the page really starts, which can lie past since if the record dropped events; counting
  // next from it keeps the numbers right.
  size_t first = 0;
  const std::vector<Event> page = log.since(since, limit, &first);
  json events = json::array();
  for (const Event& ev : page) {
    json e = json::parse(to_json(ev));
    e["text"] = format(ev);
    events.push_back(std::move(e));
  }
  return {{"from", first}, {"next", first + page.size()}, {"events", events}};
}

std::string events_jsonl(const EventLog& log, size_t* next, size_t end) {
  // A page is a few hundred events: with the data of each bounded, a few
  // hundred kilobytes at most held for one download at a time.
  constexpr size_t kPage = 256;
  std::string out;
  if (*next >= end) return out;
  size_t first = 0;
  const std::vector<Event> page = log.since(*next, std::min(kPage, end - *next), &first);
  // With end 300, *next 256 and events below 276 dropped, first is 276 and n at most 24, so newer
  // events stay out. Without the first test, end - first would wrap.
  const size_t n = first >= end ? 0 : std::min(page.size(), end - first);
  for (size_t i = 0; i < n; ++i) out += to_json(page[i]) + '\n';
  *next = n ? first + n : end;
  return out;
}

StateWatch::StateWatch(Changes& changes, std::function<MachineState()> read, std::chrono::milliseconds interval)
    : changes_(changes), read_(std::move(read)), interval_(interval) {}

// The JSON is built outside every lock but look_m_, and only for a state
// not seen before.
void StateWatch::look() {
  std::lock_guard<std::mutex> one(look_m_);
  // Taken before the read: a change during the read then counts as newer and is looked for again,
  // instead of being lost.
  looked_at_ = changes_.count();
  const MachineState s = read_();
  // Without seen_, a machine still in its default state would match last_ and leave the document
  // empty.
  if (seen_ && s == last_) return;
  seen_ = true;
  last_ = s;
  json j = to_json(s);
  // Hashed before "v" is added, so a state that comes back gets its earlier version again.
  const std::string v = std::to_string(std::hash<std::string>{}(j.dump()));
  j["v"] = v;
  auto body = std::make_shared<const std::string>(j.dump());
  {
    // Released before the poke, because settled() takes m_ inside the counter's lock.
    std::lock_guard<std::mutex> hold(m_);
    doc_ = Doc{v, std::move(body)};
  }
  changes_.poke();
}

bool StateWatch::settled(const std::string& held, const std::atomic<bool>* cut) {
  std::lock_guard<std::mutex> hold(m_);
  return doc_.v != held || stopped_ || (cut && *cut);
}

StateWatch::Doc StateWatch::now() {
  look();
  std::lock_guard<std::mutex> hold(m_);
  return doc_;
}

StateWatch::Doc StateWatch::next(const std::string& held, std::chrono::steady_clock::time_point until,
                                 const std::atomic<bool>* cut) {
  // Looks first, so that a stale version is answered without sleeping.
  look();
  uint64_t seen;
  {
    std::lock_guard<std::mutex> one(look_m_);
    // The count from before the read, not the current one, so a change since then still wakes this
    // waiter.
    seen = looked_at_;
  }
  wait_for_change(
      changes_, seen, until, interval_, [&] { return settled(held, cut); }, [] { return false; },
      [this] { look(); });
  std::lock_guard<std::mutex> hold(m_);
  return doc_;
}

void StateWatch::wake() { changes_.poke(); }

void StateWatch::stop() {
  {
    std::lock_guard<std::mutex> hold(m_);
    // Stays set: a later next() looks once and returns.
    stopped_ = true;
  }
  changes_.poke();
}

}  // namespace vboard
