// The virtual pen. It runs from the touch driver's idle hook, so it acts only
// when the code under test has read every record and asks for more: one
// action per empty read, the way a person presses once the screen is ready.
#include "vboard/pen.h"

#include <charconv>
#include <csignal>

namespace vboard {
namespace {

constexpr int kArm = 5;  // cross arm length beside the centre pixel
// More samples than this in one press is a typo in the script, not a press.
constexpr int kMaxSamples = 65535;

bool to_int(const std::string& s, int* out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return !s.empty() && ec == std::errc() && p == end;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool parse_item(const std::string& item, Pen::Action* a) {
  std::vector<std::string> f = split(item, ':');
  if (f[0] == "cross" && f.size() == 2) {
    a->kind = Pen::Action::kCross;
    return to_int(f[1], &a->samples) && a->samples >= 1 && a->samples <= kMaxSamples;
  }
  if (f[0] == "point" && f.size() == 4) {
    // Any position: the drawing test may well press beside the screen.
    a->kind = Pen::Action::kPoint;
    return to_int(f[1], &a->x) && to_int(f[2], &a->y) && to_int(f[3], &a->samples) && a->samples >= 1 &&
           a->samples <= kMaxSamples;
  }
  if (f[0] == "signal" && f.size() == 2) {
    a->kind = Pen::Action::kSignal;
    return to_int(f[1], &a->signal) && a->signal > 0 && a->signal < NSIG;
  }
  return false;
}

}  // namespace

Pen::Pen(TouchDriver& ts, Framebuffer& fb) : ts_(ts), fb_(fb) {
  ts_.on_idle([this] { step(); });
}

Pen::~Pen() {
  ts_.on_idle(nullptr);
}

bool Pen::parse(const std::string& script) {
  if (script.empty()) return true;
  std::vector<Action> parsed;
  for (const std::string& item : split(script, ',')) {
    Action a;
    if (!parse_item(item, &a)) return false;
    parsed.push_back(a);
  }
  script_.insert(script_.end(), parsed.begin(), parsed.end());
  return true;
}

std::optional<std::pair<int, int>> Pen::find_cross() const {
  const uint32_t ink = fb_.bpp() == 32 ? 0xFF000000u : 0x0000u;
  auto inked = [&](int x, int y) {
    return x >= 0 && x < Framebuffer::kWidth && y >= 0 && y < Framebuffer::kHeight && fb_.pixel(x, y) == ink;
  };
  // Both arms must be exactly 11 long and centred: a lone stroke, or a
  // longer line drawn by the pen, is not a target.
  auto arm_fits = [&](int cx, int cy, int step_x, int step_y) {
    for (int i = -kArm; i <= kArm; ++i)
      if (!inked(cx + i * step_x, cy + i * step_y)) return false;
    int out = kArm + 1;
    return !inked(cx - out * step_x, cy - out * step_y) && !inked(cx + out * step_x, cy + out * step_y);
  };
  for (int cy = kArm; cy < Framebuffer::kHeight - kArm; ++cy) {
    for (int cx = kArm; cx < Framebuffer::kWidth - kArm; ++cx) {
      if (fb_.pixel(cx, cy) != ink) continue;
      if (arm_fits(cx, cy, 1, 0) && arm_fits(cx, cy, 0, 1)) return std::make_pair(cx, cy);
    }
  }
  return std::nullopt;
}

// A cross action waits, unconsumed, until a cross is on screen: the tool
// reads the panel before it has drawn the next target, and the pen must
// not press into the void then. A script whose cross never comes leaves
// the reader polling, which is the tool's own behaviour with no press.
bool Pen::step() {
  if (next_ >= script_.size()) return false;
  const Action a = script_[next_];
  int x = a.x, y = a.y;
  switch (a.kind) {
    case Action::kSignal:
      ++next_;  // before raising: the handler may never return
      std::raise(a.signal);
      return true;
    case Action::kCross: {
      auto centre = find_cross();
      if (!centre) return true;
      x = centre->first;
      y = centre->second;
      ++crosses_found_;
      if (!shot_dir_.empty()) {
        std::string path = shot_dir_ + "/target-" + std::to_string(crosses_found_) + ".png";
        if (fb_.screenshot(path)) shots_.push_back(path);
      }
      break;
    }
    case Action::kPoint:
      break;
  }
  ++next_;
  ts_.press(TouchDriver::kPenDown, x, y);
  for (int i = 1; i < a.samples; ++i) ts_.press(TouchDriver::kPenMove, x, y);
  ts_.press(TouchDriver::kPenUp, x, y);
  pressed_.push_back({x, y});
  return true;
}

}  // namespace vboard
