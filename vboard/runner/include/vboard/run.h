// Runs a real executable on a machine of its own: the machine is the
// preload library inside the child, set up from the options; what happened
// comes back from the events it leaves in the output directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/event.h"
#include "vboard/machine.h"

namespace vboard {

struct RunResult {
  bool exited = false;  // ended by exit(); otherwise by a signal or the time limit
  int status = -1;      // exit status, or the signal number
  bool timed_out = false;
  std::string output;   // the program's standard output
  EventLog log;  // the child's machine's record, read back
  // The commands given to system(), in order.
  std::vector<std::string> commands() const;
};

// Runs argv[0] (a path) with argv on a board built from o. o.out must name
// a directory; it receives the board's report. The child is killed after
// time_limit seconds, so a stuck program cannot stall a test run.
RunResult run(const std::vector<std::string>& argv, const Options& o, int time_limit = 120);

// Replaces this process with argv[0] (a path, or a name on PATH) run on
// the daemon's machine at socket: the preload library and VBOARD_SOCKET in
// its environment. Returns only when the program cannot be started.
void exec_on_daemon(const std::vector<std::string>& argv, const std::string& socket);

// Where a program is run from: a name without a '/' looked up on PATH as a
// shell would ("" when it is on none of it), a path as it is.
std::string find_program(const std::string& program);

// What starting argv on the daemon's machine at socket takes (argv[0]
// found as find_program finds it), made before
// a fork so that the child only has to exec: the command line (through the
// emulator in a cross build) and the whole environment (this process's,
// the preload's, then `extra`, "VAR=VALUE" each).
struct BoardCommand {
  std::vector<std::string> argv, env;
};
BoardCommand board_command(const std::vector<std::string>& argv, const std::string& socket,
                           const std::vector<std::string>& extra = {});

// The preload library to use: $VBOARD_PRELOAD, else the one built beside.
std::string preload_path();

// Reads an events.jsonl back; false on a line that is not an event.
bool read_events(const std::string& path, EventLog* log);
// Every calibration record written to /dev/ts, oldest first.
std::vector<TsMatrix> matrices_sent(const EventLog& log);

// mkdir -p
void make_dirs(const std::string& path);

std::vector<std::string> read_lines(const std::string& path);

}  // namespace vboard
