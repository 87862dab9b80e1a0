/*
 * Turns actions on the board into scenario text held in memory; free functions beside it make the
 * recording's folder, write files and quote tokens. Actions go through step(), which puts a wait
 * before their lines, while a change of place by a held pen goes through drag(), which spends that
 * time as its duration. Both ask room() first, append through emit() and set last_ms_, from which
 * the next gap is measured. Once room() refuses, full_ stays set and no later step gets in.
 */
#include "recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "state.h"
#include "vboard/board.h"
#include "vboard/options.h"

namespace vboard {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
// Start-line names, as the format takes them.
constexpr size_t kMaxNameBytes = 32;
// More than anyone keeps; past it the folder is better cleaned than searched.
constexpr int kMaxRecordings = 100000;

bool plain(char c) {
  // The cast matters: isalnum is undefined for a negative char other than EOF.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string("_-./:,+@%^~").find(c) != std::string::npos;
}

std::string point(int x, int y, bool raw) {
  return std::string(raw ? "raw " : "") + std::to_string(x) + " " + std::to_string(y);
}

// A start line's name from its program's file name: lower case, other
// characters as '-', and a number after it when the name is taken.
std::string program_name(const std::string& program, const std::set<std::string>& taken) {
  std::string base = program.substr(program.find_last_of('/') == std::string::npos ? 0 : program.find_last_of('/') + 1);
  std::string name;
  for (char c : base) {
    const char l = char(std::tolower(static_cast<unsigned char>(c)));
    name += (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-' ? l : '-';
  }
  // A path ending in '/' leaves nothing after the slash.
  if (name.empty()) name = "program";
  // Six bytes stay free for the suffix: a 40-byte name is cut to 26, and even "-10000" only brings
  // it to 32.
  name.resize(std::min(name.size(), kMaxNameBytes - 6));
  std::string unique = name;
  for (int n = 2; taken.count(unique); ++n) unique = name + "-" + std::to_string(n);
  return unique;
}

}  // namespace

const char* const kScenarioFile = "recording.scenario";

bool new_recording_folder(const std::string& root, std::string* dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  const std::filesystem::path base = std::filesystem::absolute(root, ec);
  if (ec) {
    *error = "cannot make " + root + ": " + ec.message();
    return false;
  }
  for (int n = 1; n <= kMaxRecordings; ++n) {
    const std::string path = (base / ("recording-" + std::to_string(n))).lexically_normal().string();
    // mkdir is both the test and the claim, so two callers cannot get the same folder. With
    // recording-1 and recording-3 present, this makes recording-2.
    if (::mkdir(path.c_str(), 0755) == 0) {
      *dir = path;
      return true;
    }
    if (errno != EEXIST) {
      *error = "cannot make " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  *error = root + " holds " + std::to_string(kMaxRecordings) + " recordings already";
  return false;
}

std::string write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  out.close();
  // Checked after close(), which flushes, so this one test covers a failed open, write or flush.
  if (!out) return "cannot write " + path;
  return "";
}

std::string scenario_token(const std::string& s) {
  // An empty token must be quoted, or it would vanish from the line.
  bool bare = !s.empty();
  for (char c : s) bare = bare && plain(c);
  if (bare) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"')
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out + "\"";
}

Recorder::Recorder(int64_t t0) : t0_(t0) {
  text_ =
      "# Recorded on the board's panel: what was done there, with the waits\n"
      "# between as the board's clock measured them.\n";
}

void Recorder::board(const Options& o) {
  // Appended directly rather than through emit(), so settings neither count as steps nor get a
  // wait.
  text_ += "board bpp " + std::to_string(o.bpp) + "\n";
  text_ += "board panel " + o.panel + "\n";
  text_ += "board noise " + std::to_string(o.noise) + "\n";
  text_ += "board seed " + std::to_string(o.seed) + "\n";
}

void Recorder::found(int64_t t, const MachineState& s) {
  ac_in(t, s.ac_in);
  power_off(t, s.power_off);
  battery(t, s.battery);
  jack(t, s.jack);
  for (const board::Key& k : board::kKeys)
    if (s.keys & k.bit()) key(t, std::string(k.name), true);
  if (s.pen.down)
    pen(t, PenEvent::kDown, s.pen.raw ? s.pen.raw_x : s.pen.x, s.pen.raw ? s.pen.raw_y : s.pen.y, s.pen.raw);
}

void Recorder::start(int64_t t, const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  const std::string name = program_name(argv[0], names_);
  std::string line = "start " + name;
  for (const std::string& a : argv) line += " " + scenario_token(a);
  // The name is taken only if its line went in.
  if (step(t, {line})) names_.insert(name);
}

void Recorder::key(int64_t t, const std::string& name, bool down) {
  step(t, {std::string(down ? "press " : "release ") + name});
}

void Recorder::pen(int64_t t, PenEvent e, int x, int y, bool raw) {
  switch (e) {
    case PenEvent::kDown:
      if (step(t, {"touch " + point(x, y, raw)})) pen_ = PenHold{true, raw, x, y};
      return;
    case PenEvent::kMove:
      // A move to where the pen is changes nothing the runner would do.
      if (pen_.down && (x != pen_.x || y != pen_.y || raw != pen_.raw)) drag(t, x, y, raw);
      return;
    case PenEvent::kUp:
      // The lift lands where the page let go, which may be past the last move.
      if (pen_.down && (x != pen_.x || y != pen_.y || raw != pen_.raw) && !drag(t, x, y, raw)) return;
      if (step(t, {"lift"})) pen_.down = false;
      return;
  }
}

void Recorder::ac_in(int64_t t, bool in) { step(t, {in ? "ac in" : "ac out"}); }

void Recorder::power_off(int64_t t, bool off) { step(t, {off ? "poweroff on" : "poweroff off"}); }

void Recorder::battery(int64_t t, long reading) { step(t, {"battery " + std::to_string(reading)}); }

void Recorder::jack(int64_t t, long long word) { step(t, {"jack " + std::to_string(word)}); }

std::string Recorder::screenshot(int64_t t) {
  if (shots_ >= kMaxScreenshots) return "";
  const std::string name = "screen-" + std::to_string(shots_ + 1);
  // Both lines go in or neither does, and the count rises only afterwards, so screenshot numbers
  // have no gaps.
  if (!step(t, {"screenshot " + name, "expect screen " + name + ".png"})) return "";
  ++shots_;
  return name;
}

bool Recorder::step(int64_t t, std::initializer_list<std::string> lines) {
  const int64_t ms = elapsed_ms(t);
  const bool wait = ms > last_ms_;
  // The wait needs room too: at 9999 steps, a press after a pause needs two and is refused whole.
  if (!room(lines.size() + (wait ? 1 : 0))) return false;
  if (wait) emit("wait " + std::to_string(ms - last_ms_) + "ms");
  for (const std::string& line : lines) emit(line);
  last_ms_ = ms;
  return true;
}

bool Recorder::drag(int64_t t, int x, int y, bool raw) {
  const int64_t ms = elapsed_ms(t);
  if (!room(1)) return false;
  std::string line = "drag " + point(x, y, raw);
  if (ms > last_ms_) line += " over " + std::to_string(ms - last_ms_) + "ms";
  emit(line);
  last_ms_ = ms;
  pen_.x = x;
  pen_.y = y;
  pen_.raw = raw;
  return true;
}

bool Recorder::room(size_t lines) {
  // Refusal is final even if a shorter step would still fit, so the text ends at one point instead
  // of skipping actions.
  if (!full_ && steps_ + lines > kMaxSteps) full_ = true;
  return !full_;
}

void Recorder::emit(const std::string& line) {
  text_ += line;
  text_ += '\n';
  ++steps_;
}

int64_t Recorder::elapsed_ms(int64_t t) const {
  // Rounds the total since t0, not each gap: steps at 1.4, 2.8 and 4.2 ms become 1, 3 and 4, so
  // the waits 1, 2 and 1 still add up to 4. Instants before t0 count as 0.
  return t <= t0_ ? 0 : (t - t0_ + kNsPerMs / 2) / kNsPerMs;
}

}  // namespace vboard
