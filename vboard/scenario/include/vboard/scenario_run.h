// Carries scenarios out on a board of their own: a daemon's machine in this
// process whose time is virtual and shared by the programs started on it
// (see Daemon's shared virtual time), so a scenario gives the same record
// on any host, in far less time than it covers. Each scenario leaves its
// record, the programs' output, its screenshots and, when it fails, what
// was expected and seen with the screen at that moment, in a folder of its
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vboard/scenario.h"

namespace vboard::scenario {

struct RunOptions {
  std::string out = "vboard-test-out";  // a folder per scenario below it
  std::string timing;                   // "exact" or "device" where a scenario sets none; "" is device
  // Host time the board may go without every program waiting before the
  // scenario fails as stalled (a program busy, or blocked off the board).
  std::chrono::seconds stall{60};
};

struct Outcome {
  std::string name;  // the file's name without its directory and extension
  std::string path;
  std::string out;   // its folder
  bool passed = false;
  int line = 0;         // the step that failed; 0 when none did
  std::string failure;  // what was expected, and what was seen
  bool real_time = false;
  std::string timing;
  int64_t board_ns = 0;  // the board time it covered
  double wall_s = 0;     // the host time it took
};

// Runs one scenario; never throws for what a scenario or its programs do.
Outcome run(const Scenario& s, const RunOptions& o);

// The human summary line of an outcome, and the JUnit XML of them all.
std::string summary(const Outcome& r);
std::string junit(const std::vector<Outcome>& all);

// `vboard test [--out DIR] [--junit FILE] [--timing exact|device]
// [--stall SECONDS] SCENARIO...`: 0 when every scenario passes, 1 when one
// fails, 2 on a usage or file error (nothing runs).
int test_main(int argc, char** argv);

}  // namespace vboard::scenario
