// A scenario file, parsed: the board it wants, what it seeds the sandbox
// disk with, and its steps in order. The parser has already checked every
// value against its range, every name, key and option, and compiled every
// pattern once, so a runner handed a Scenario only carries it out.
// docs/scenarios.md is the format's reference for people writing them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vboard/fault.h"
#include "vboard/fb.h"
#include "vboard/hands.h"

namespace vboard::scenario {

// Durations are int64_t nanoseconds of board time.
inline constexpr int64_t kMs = 1000000;
inline constexpr int64_t kSecond = 1000 * kMs;
inline constexpr int64_t kDefaultWithin = kSecond;            // an expectation's default `within`
inline constexpr int64_t kDefaultTap = 100 * kMs;             // a tap's default `for`
inline constexpr int64_t kRunLimit = 60 * kSecond;            // a `run` step fails once its program takes longer
inline constexpr int64_t kMaxDuration = 24 * 3600 * kSecond;  // the longest duration a file may write

// Bounds of what the parser takes.
inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr size_t kMaxLineBytes = 4096;  // without its newline
inline constexpr size_t kMaxSteps = 10000;
inline constexpr size_t kMaxPatternBytes = 256;
inline constexpr size_t kMaxNameBytes = 32;  // names are [a-z0-9_-]{1,32}

// The screen, for pen and rectangle coordinates; raw pen values are 12 bits.
inline constexpr int kScreenWidth = Framebuffer::kWidth;
inline constexpr int kScreenHeight = Framebuffer::kHeight;
inline constexpr int kRawMax = Hands::kRawMax;

// Where a file's bytes come from: a local file or the literal text.
struct Content {
  std::string local;  // the file (resolved against the scenario's dir) whose bytes these are; "" for text
  std::string text;   // the bytes themselves, when local is ""
};

// `file PATH from LOCAL` or `file PATH "TEXT"`: seeds the sandbox disk before the first step.
struct Seed {
  int line;
  std::string path;  // under /mnt/hd/, no "." or ".." components, no "//"; the part after /mnt/hd/ is never empty
  Content content;
};

// What `start` and `run` share.
struct Program {
  int line;
  std::string name;              // [a-z0-9_-]{1,32}, unique among the file's programs
  std::vector<std::string> env;  // "VAR=VALUE" as written, VAR matching [A-Za-z_][A-Za-z0-9_]*
  // Written with a '/': resolved against the scenario's dir (absolute kept);
  // else a name to look up on PATH.
  std::string program;
  std::vector<std::string> args;  // argv[1...]
};
// A program in the background; the step ends once it is started.
struct Start : Program {};
// A program in the foreground: the step ends when it exits; after kRunLimit of board time it fails.
struct Run : Program {};

// `kill NAME [SIGNAL]`: sends the program the signal (default 9, SIGKILL),
// as a person or the system would end it; the step does not wait for its end.
struct Kill {
  int line;
  std::string name;  // a program started on an earlier line
  int signal;        // 1..64
};

// Keys are names of the board description (board::kKeys: "left", "enter", "power"...).
struct Press {
  int line;
  std::string key;
};
struct Release {
  int line;
  std::string key;
};
// Press, `duration` of board time, release.
struct Hold {
  int line;
  std::string key;
  int64_t duration;
};

// A pen position: LCD pixels (x 0..479, y 0..271) through the touch panel model, or raw 12-bit values (0..4095).
struct Point {
  int x, y;
  bool raw;
};
// The pen goes down at `at`.
struct Touch {
  int line;
  Point at;
};
// The held pen moves in a straight line to `to` over `over` (0: a jump).
struct Drag {
  int line;
  Point to;
  int64_t over;
};
// The pen comes up.
struct Lift {
  int line;
};
// Down at `at`, held for `hold` (default kDefaultTap), up.
struct Tap {
  int line;
  Point at;
  int64_t hold;
};

// `ac in|out`: the AC adapter.
struct Ac {
  int line;
  bool in;
};
// `poweroff on|off`: the microcontroller's power-off report.
struct PowerOff {
  int line;
  bool on;
};
// `battery N`: what the touch driver's battery request answers, -32768..32767.
struct Battery {
  int line;
  long value;
};
// `jack N`: the jack detector's state, 0..4294967295.
struct Jack {
  int line;
  long long value;
};
// `fault LIST`: faults on the nodes from this step on.
struct FaultStep {
  int line;
  std::string list;           // as written, in the --faults syntax
  std::vector<Fault> faults;  // parse_faults(list)
};
// `wait DURATION` of board time.
struct Wait {
  int line;
  int64_t duration;
};

// Expectations pass the first instant they hold, within `within` of board
// time from the step's start (default kDefaultWithin; 0: now or never).
// Patterns are POSIX extended regular expressions, at most kMaxPatternBytes,
// to be compiled with regcomp(REG_EXTENDED | REG_NOSUB | REG_NEWLINE, so that
// ^ and $ match at each line of a program's output); they compile.

// The program's output so far (stdout and stderr together) matches.
struct ExpectOutput {
  int line;
  std::string name;  // a program started on an earlier line
  std::string pattern;
  int64_t within;
};
// The program has exited with `value` (0..255), or been killed by signal `value` (1..127).
struct ExpectExit {
  int line;
  std::string name;  // a program started on an earlier line
  bool signal;
  int value;
  int64_t within;
};
// LED `led` (0..2, the board description's LED0..LED2, soc.led(n)) is on or off.
struct ExpectLed {
  int line;
  int led;
  bool on;
  int64_t within;
};
// The host-power line is on or off.
struct ExpectHostPower {
  int line;
  bool on;
  int64_t within;
};
// An event of the machine's record, as vboard::format prints it, matches.
// Each searches from just after the event the previous `expect record` matched.
struct ExpectRecord {
  int line;
  std::string pattern;
  int64_t within;
};
// The screen (or the rectangle of it) equals the PNG in RGB, or differs in at most `tolerance` pixels.
struct ExpectScreen {
  int line;
  std::string png;  // resolved against the scenario's dir; ends in ".png"
  bool has_rect;    // else the whole screen: x = y = 0, w = 480, h = 272
  int x, y, w, h;   // inside the screen, w and h at least 1
  long tolerance;   // 0..w*h
  int64_t within;
};
// A sandbox file holds exactly the content.
struct ExpectFile {
  int line;
  std::string path;  // as Seed::path
  Content content;
  int64_t within;
};
// `screenshot NAME`: saves NAME.png in the scenario's output folder.
struct Screenshot {
  int line;
  std::string name;  // [a-z0-9_-]{1,32}
};

using Step = std::variant<Start, Run, Kill, Press, Release, Hold, Touch, Drag, Lift, Tap, Ac, PowerOff, Battery, Jack,
                          FaultStep, Wait, ExpectOutput, ExpectExit, ExpectLed, ExpectHostPower, ExpectRecord,
                          ExpectScreen, ExpectFile, Screenshot>;

// The line (from 1) a step was written on.
inline int line_of(const Step& s) {
  return std::visit([](const auto& step) { return step.line; }, s);
}

struct Scenario {
  std::string path;  // as handed to parse or load; errors name it
  // The absolute directory of path (the working one for a bare name):
  // relative names in the file resolve against it.
  std::string dir;
  // `board OPTION VALUE` lines in order: ("--bpp", "32"), the flag with its
  // dashes, each a row of option_table() the daemon takes, its value
  // accepted by set_option. At most one per flag; never --sandbox (the
  // runner gives each scenario a fresh disk, seeded from `files`).
  std::vector<std::pair<std::string, std::string>> board;
  bool real_time = false;   // `board time real`: the live board's real-time clock instead of virtual time
  std::vector<Seed> files;  // `file` lines in order, no path twice; the runner makes parent directories
  std::vector<Step> steps;  // at most kMaxSteps
};

// Parses a scenario's text. path names it in errors and gives dir. On an
// error, false with *error "PATH:LINE: message" (the message says what was
// expected) and *out untouched.
bool parse(const std::string& text, const std::string& path, Scenario* out, std::string* error);
// Reads path (at most kMaxFileBytes) and parses it; a file that cannot be
// read is "PATH: why".
bool load(const std::string& path, Scenario* out, std::string* error);

}  // namespace vboard::scenario
