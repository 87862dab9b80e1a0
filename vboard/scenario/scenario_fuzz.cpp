// Any bytes as a scenario file: the parser either names a line of the file
// with its error, or hands over steps that keep every promise scenario.h
// makes the runner.
#include <regex.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "vboard/board.h"
#include "vboard/options.h"
#include "vboard/scenario.h"

namespace {

using namespace vboard::scenario;

// Aborts instead of using assert, so a broken promise still stops the run when NDEBUG is defined
// and the fuzzer keeps the input that caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Compares bytes with fixed ranges, so the locale plays no part and bytes above 127 are refused
// whether char is signed or not.
bool name_ok(const std::string& s) {
  return !s.empty() && s.size() <= kMaxNameBytes && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}
// Both ends are allowed: a wait of zero is a valid step, and so is one of exactly kMaxDuration.
bool duration_ok(int64_t ns) {
  return ns >= 0 && ns <= kMaxDuration;
}
bool sandbox_ok(const std::string& p) {
  // Keeps the slash at index 7 and adds one at the end, so every component stands between two
  // slashes and three searches cover them all. "/mnt/hd/a/.." becomes "/a/../" and is refused;
  // "/mnt/hd/" becomes "//", an empty component. A wrong prefix leaves rest empty.
  const std::string rest = p.compare(0, 8, "/mnt/hd/") == 0 ? p.substr(7) + '/' : "";
  return !rest.empty() && rest.find("//") == std::string::npos && rest.find("/./") == std::string::npos &&
         rest.find("/../") == std::string::npos;
}
// An empty local means the content is literal text, which may itself be empty; otherwise local
// must already be resolved to an absolute path.
bool content_ok(const Content& c) {
  return c.local.empty() || c.local[0] == '/';
}
bool pattern_ok(const std::string& p) {
  if (p.empty() || p.size() > kMaxPatternBytes) return false;
  regex_t re;
  // A failed regcomp leaves nothing to free, while a compiled pattern must go through regfree or
  // memory would grow over a long fuzzing run.
  if (regcomp(&re, p.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) != 0) return false;
  regfree(&re);
  return true;
}
bool point_ok(const Point& p) {
  // w and h are exclusive limits. Raw coordinates run up to and including kRawMax, hence the + 1.
  const int w = p.raw ? kRawMax + 1 : kScreenWidth, h = p.raw ? kRawMax + 1 : kScreenHeight;
  return p.x >= 0 && p.x < w && p.y >= 0 && p.y < h;
}
bool key_ok(const std::string& k) {
  for (const auto& row : vboard::board::kKeys)
    if (row.name == k) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Counts a last line that has no newline: "a\nb" has two lines, "a\n" one and an empty input
  // none.
  const int lines = int(std::count(text.begin(), text.end(), '\n')) + (text.empty() || text.back() == '\n' ? 0 : 1);
  Scenario s;
  std::string error;
  if (!parse(text, "/s/f.scenario", &s, &error)) {
    // "PATH:LINE: message", LINE one of the file's (or 1 for an empty one).
    const std::string head = "/s/f.scenario:";
    // s was fresh before the call, so any step or path in it now would mean that a failed parse
    // had written to its output.
    check(error.compare(0, head.size(), head) == 0 && s.steps.empty() && s.path.empty());
    // atoi stops at the colon after the number and gives 0 when there are no digits, which the
    // range check below then refuses.
    const int line = std::atoi(error.c_str() + head.size());
    check(line >= 1 && line <= std::max(lines, 1));
    check(error.find(": ", head.size()) != std::string::npos);
    return 0;
  }
  check(s.path == "/s/f.scenario" && s.dir == "/s");
  check(!s.steps.empty() && s.steps.size() <= kMaxSteps);
  for (const auto& [flag, value] : s.board) {
    const vboard::OptionRow* row = vboard::find_option(flag);
    check(row && row->daemon && flag != "--sandbox");
    // Each value is tried on fresh Options, so it has to be valid by itself and not because of an
    // earlier setting.
    vboard::Options o;
    std::string why;
    check(vboard::set_option(*row, "", value, &o, &why));
  }
  // Carried from the seeds into the steps: lines must strictly increase through both, which also
  // proves that every seed stands before the first step.
  int last = 0;
  for (const Seed& f : s.files) {
    check(f.line > last && sandbox_ok(f.path) && content_ok(f.content));
    last = f.line;
  }
  std::vector<std::pair<std::string, int>> programs;
  // A program counts only from the line after its own, so an expectation can't refer to one that
  // starts later.
  const auto started = [&](const std::string& name, int line) {
    return std::any_of(programs.begin(), programs.end(),
                       [&](const auto& p) { return p.first == name && p.second < line; });
  };
  for (const Step& step : s.steps) {
    const int line = line_of(step);
    check(line > last && line <= lines);
    last = line;
    // The lambda is compiled once for each kind of step. A kind without a branch, such as Lift, is
    // held only to the line order checked above.
    std::visit(
        [&](const auto& st) {
          using T = std::decay_t<decltype(st)>;
          if constexpr (std::is_base_of_v<Program, T>) {
            check(name_ok(st.name) && !started(st.name, line + 1) && !st.program.empty());
            // Added after the check for a duplicate name, which would otherwise find this very
            // entry.
            programs.emplace_back(st.name, line);
          } else if constexpr (std::is_same_v<T, Press> || std::is_same_v<T, Release>) {
            check(key_ok(st.key));
          } else if constexpr (std::is_same_v<T, Hold>) {
            check(key_ok(st.key) && duration_ok(st.duration));
          } else if constexpr (std::is_same_v<T, Touch>) {
            check(point_ok(st.at));
          } else if constexpr (std::is_same_v<T, Drag>) {
            check(point_ok(st.to) && duration_ok(st.over));
          } else if constexpr (std::is_same_v<T, Tap>) {
            check(point_ok(st.at) && duration_ok(st.hold));
          } else if constexpr (std::is_same_v<T, Battery>) {
            check(st.value >= -32768 && st.value <= 32767);
          } else if constexpr (std::is_same_v<T, Jack>) {
            check(st.value >= 0 && st.value <= 4294967295LL);
          } else if constexpr (std::is_same_v<T, FaultStep>) {
            // The step keeps both the list as written and its parsed faults; parsing the text
            // again must give the same number.
            std::vector<vboard::Fault> again;
            check(vboard::parse_faults(st.list, &again) && again.size() == st.faults.size());
          } else if constexpr (std::is_same_v<T, Wait>) {
            check(duration_ok(st.duration));
          } else if constexpr (std::is_same_v<T, ExpectOutput>) {
            check(started(st.name, line) && pattern_ok(st.pattern) && duration_ok(st.within));
          } else if constexpr (std::is_same_v<T, ExpectExit>) {
            check(started(st.name, line) && duration_ok(st.within) &&
                  (st.signal ? st.value >= 1 && st.value <= 127 : st.value >= 0 && st.value <= 255));
          } else if constexpr (std::is_same_v<T, ExpectLed>) {
            check(st.led >= 0 && st.led < vboard::board::kHostPower && duration_ok(st.within));
          } else if constexpr (std::is_same_v<T, ExpectHostPower>) {
            check(duration_ok(st.within));
          } else if constexpr (std::is_same_v<T, ExpectRecord>) {
            check(pattern_ok(st.pattern) && duration_ok(st.within));
          } else if constexpr (std::is_same_v<T, ExpectScreen>) {
            // The size test comes first: it asks for more than a bare ".png" and keeps size() - 4
            // from wrapping around.
            check(st.png.size() > 4 && st.png[0] == '/' && st.png.compare(st.png.size() - 4, 4, ".png") == 0);
            // The rectangle must lie wholly on the screen, and the tolerance can't exceed its
            // area: 10 by 10 allows at most 100 pixels.
            check(st.x >= 0 && st.y >= 0 && st.w >= 1 && st.h >= 1 && st.x + st.w <= kScreenWidth &&
                  st.y + st.h <= kScreenHeight && st.tolerance >= 0 && st.tolerance <= long(st.w) * st.h);
            check(st.has_rect || (st.x == 0 && st.y == 0 && st.w == kScreenWidth && st.h == kScreenHeight));
            check(duration_ok(st.within));
          } else if constexpr (std::is_same_v<T, ExpectFile>) {
            check(sandbox_ok(st.path) && content_ok(st.content) && duration_ok(st.within));
          } else if constexpr (std::is_same_v<T, Screenshot>) {
            check(name_ok(st.name));
          }
        },
        step);
  }
  return 0;
}
