// Runs a real executable on the virtual board: the board is the preload
// library inside the child, set up from the options; what it saw comes back
// from the files it leaves in the output directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/setup.h"

namespace vboard {

struct RunResult {
  bool exited = false;  // ended by exit(); otherwise by a signal or the time limit
  int status = -1;      // exit status, or the signal number
  bool timed_out = false;
  std::string output;   // the program's standard output
  std::vector<std::string> trace;
  std::vector<std::string> commands;
};

// Runs argv[0] (a path) with argv on a board built from o. o.out must name
// a directory; it receives the board's report. The child is killed after
// time_limit seconds, so a stuck program cannot stall a test run.
RunResult run(const std::vector<std::string>& argv, const Options& o, int time_limit = 120);

// The preload library to use: $VBOARD_PRELOAD, else the one built beside.
std::string preload_path();

// The bytes of a trace line ("[01 02 ...]"), empty when it has none.
std::vector<uint8_t> trace_bytes(const std::string& line);
// Every calibration record written to /dev/ts in a run, oldest first.
std::vector<TsMatrix> matrices_sent(const std::vector<std::string>& trace);

// mkdir -p
void make_dirs(const std::string& path);

std::vector<std::string> read_lines(const std::string& path);

}  // namespace vboard
