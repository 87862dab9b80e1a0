// The machine a real executable runs on under LD_PRELOAD: built from the
// environment before main, installed for the whole process, reported when
// the program exits.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vboard/machine.h"

namespace {

vboard::Machine* g_machine = nullptr;

void report() {
  if (g_machine) g_machine->report();
}

__attribute__((constructor)) void start() {
  vboard::Options o;
  o.clock = vboard::Clock::Mode::kRealTime;
  std::string error;
  if (!o.from_env(&error)) {
    std::fprintf(stderr, "vboard: %s\n", error.c_str());
    std::_Exit(120);
  }
  try {
    // Never destroyed, nor uninstalled: the program's own static
    // destructors and atexit handlers may still reach the machine after
    // ours would have run.
    g_machine = new vboard::Machine(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    std::_Exit(120);
  }
  new vboard::Install(*g_machine);
  std::atexit(report);
}

}  // namespace
