#include "state.h"

#include <fcntl.h>

#include <algorithm>

#include "vboard/machine.h"

namespace vboard {
namespace {

using nlohmann::json;

// The device's key names, as orvokbd and panelio's key table call them, in
// key-word order.
struct KeyName {
  const char* name;
  uint8_t bit;
};
constexpr KeyName kKeys[] = {
    {"left", key::kLeft},   {"right", key::kRight}, {"down", key::kDown}, {"up", key::kUp},
    {"enter", key::kEnter}, {"space", key::kSpace}, {"tab", key::kTab},   {"power", key::kPower},
};


}  // namespace

uint8_t key_bit(const std::string& name) {
  for (const KeyName& k : kKeys)
    if (name == k.name) return k.bit;
  return 0;
}

json machine_state(Machine& m, const PenHold& pen) {
  json keys = json::array();
  for (const KeyName& k : kKeys) keys.push_back({{"name", k.name}, {"bit", k.bit}, {"down", (m.soc.keys() & k.bit) != 0}});
  json regs = json::array();
  for (uint16_t r : m.mixer->registers()) regs.push_back(r);
  return {
      {"keys", keys},
      {"leds", {m.soc.led(0), m.soc.led(1), m.soc.led(2)}},
      {"host_power", m.soc.host_power()},
      {"mcu", {{"ac_in", m.mcu->ac_in()}, {"power_off", m.mcu->power_off()}, {"requests", m.mcu->requests()}}},
      {"battery", m.ts->battery()},
      {"jack", m.jack->status()},
      {"video", {{"mode", m.video->mode()}, {"lcd_on", m.video->lcd_on()}}},
      {"mixer", {{"registers", regs}, {"speaker", m.mixer->speaker()}, {"earphone", m.mixer->earphone()}}},
      {"lcd", {{"width", Framebuffer::kWidth}, {"height", Framebuffer::kHeight}, {"bpp", m.fb->bpp()}}},
      {"touch", {{"pending", m.ts->pending()}, {"raw_mode", m.ts->raw_mode()}, {"matrices", m.ts->matrices().size()}}},
      {"pen", {{"down", pen.down}, {"x", pen.x}, {"y", pen.y}, {"raw_x", pen.raw_x}, {"raw_y", pen.raw_y}}},
      {"events", m.log.total()},
  };
}

json events_since(const EventLog& log, size_t since, size_t limit) {
  // A number past the end is a page from before a restart: start over.
  if (since > log.total()) since = 0;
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
  const size_t n = first >= end ? 0 : std::min(page.size(), end - first);
  for (size_t i = 0; i < n; ++i) out += to_json(page[i]) + '\n';
  *next = n ? first + n : end;
  return out;
}

}  // namespace vboard
