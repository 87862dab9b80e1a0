// The machine a real executable runs on under LD_PRELOAD, installed for
// the whole process. With VBOARD_SOCKET set it is a daemon's machine,
// shared with every other process on it, and this process builds none:
// its device calls go over the socket and its clock follows the host's, as
// the daemon's does, or, on a board whose time is virtual, is the daemon's. Otherwise a machine of its own is built from the
// environment before main and reported when the program exits.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vboard/machine.h"
#include "vboard/remote_nodes.h"

namespace {

// Never destroyed, nor uninstalled: the program's own static destructors
// and atexit handlers may still reach the machine after ours would have
// run. Held here, so nothing of it counts as lost.
vboard::Machine* g_machine = nullptr;
vboard::Install* g_install = nullptr;
vboard::RemoteNodes* g_remote = nullptr;
vboard::Clock* g_clock = nullptr;
vboard::InstallFront* g_front = nullptr;

void report() {
  if (g_machine) g_machine->report();
}

[[noreturn]] void give_up(const char* why) {
  std::fprintf(stderr, "vboard: %s\n", why);
  std::_Exit(120);
}

void start_remote(const char* socket) {
  try {
    g_remote = new vboard::RemoteNodes(socket);
    if (g_remote->shared_time()) {
      // The board's clock moves when every process on it waits, and whoever
      // watches the program's output looks at it then: what it printed
      // before it waited must have left its buffer.
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      g_front = new vboard::InstallFront(*g_remote, *g_remote);
      return;
    }
    // Its own clock, ticking with the board's: a device-timing sleep ends
    // on the board's tick.
    g_clock = new vboard::Clock(vboard::Clock::Mode::kRealTime, nullptr,
                                g_remote->timing() ? vboard::Clock::Timing::kDevice : vboard::Clock::Timing::kExact);
    g_clock->set_origin(g_remote->clock_origin());
    g_front = new vboard::InstallFront(*g_remote, *g_clock);
  } catch (const std::exception& e) {
    give_up(e.what());
  }
}

__attribute__((constructor)) void start() {
  if (const char* socket = std::getenv("VBOARD_SOCKET")) return start_remote(socket);
  vboard::Options o;
  o.clock = vboard::Clock::Mode::kRealTime;
  std::string error;
  if (!o.from_env(&error)) give_up(error.c_str());
  try {
    g_machine = new vboard::Machine(o);
  } catch (const std::exception& e) {
    give_up(e.what());
  }
  g_install = new vboard::Install(*g_machine);
  std::atexit(report);
}

}  // namespace
