// The board a real executable runs on under LD_PRELOAD: built from the
// environment before main, reported when the program exits.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vboard/setup.h"

namespace {

vboard::StandardBoard* g_board = nullptr;

void report() {
  if (g_board) g_board->report();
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
    // Lives until the process ends: models outlive every static destructor
    // of the program that might still reach them.
    g_board = new vboard::StandardBoard(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    std::_Exit(120);
  }
  static vboard::Install install(g_board->board);
  std::atexit(report);
}

}  // namespace
