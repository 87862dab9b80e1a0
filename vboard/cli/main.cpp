// vboard: runs a program on the virtual board and shows what the board saw.
//   vboard [OPTION VALUE...] --out DIR -- PROGRAM [ARG...]
// or keeps one board on for many programs:
//   vboard daemon [OPTION VALUE...] [--web [--record DIR]]
//   vboard run [--socket PATH] -- PROGRAM [ARG...]
// or runs scenario files on boards of their own, in virtual time:
//   vboard test [--out DIR] [--junit FILE] [--timing exact|device] SCENARIO...
// The options are the rows of vboard/options.h; the usage lists them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/daemon.h"
#include "vboard/options.h"
#if VBOARD_WITH_PANEL
#include "vboard/panel_server.h"
#endif
#include "vboard/run.h"
#include "vboard/scenario_run.h"
#include "vboard/stop_signals.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vboard [OPTION VALUE...] --out DIR -- PROGRAM [ARG...]\n"
               "       vboard daemon [OPTION VALUE...] [--web [--record DIR]]\n"
               "       vboard run [--socket PATH] -- PROGRAM [ARG...]   (PATH defaults to $VBOARD_SOCKET)\n"
               "       vboard test [--out DIR] [--junit FILE] [--timing exact|device] [--stall SECONDS] SCENARIO...\n"
               "%s",
               vboard::options_usage().c_str());
  return 2;
}

// Sets the option argv[*i] names from argv[*i + 1] and steps past both.
// false with the reason told on an option this mode does not take or a
// value the option does not.
bool take_option(int argc, char** argv, int* i, bool daemon, vboard::Options* o) {
  const vboard::OptionRow* row = vboard::find_option(argv[*i]);
  if (!row || (daemon && !row->daemon)) {
    std::fprintf(stderr, "vboard: unknown option %s (vboard alone lists them)\n", argv[*i]);
    return false;
  }
  if (*i + 1 >= argc) {
    std::fprintf(stderr, "vboard: %s needs a value (%s)\n", argv[*i], row->arg);
    return false;
  }
  std::string error;
  if (!vboard::set_option(*row, argv[*i], argv[*i + 1], o, &error)) {
    std::fprintf(stderr, "vboard: %s\n", error.c_str());
    return false;
  }
  *i += 2;
  return true;
}

// Runs until SIGINT or SIGTERM; the socket path goes to standard output as
// the line a shell can export, and with --web the panel's address after it,
// with the token that lets its owner in. With --record DIR, the panel's
// record button saves its scenarios in DIR.
// (--panel already names the touch panel's mapping.)
int daemon_main(int argc, char** argv) {
  vboard::Options o;
  bool web = false;
  std::string record_dir;
  for (int i = 2; i < argc;) {
    if (std::strcmp(argv[i], "--web") == 0) {
      web = true;
      ++i;
    } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      record_dir = argv[i + 1];
      i += 2;
    } else if (!take_option(argc, argv, &i, true, &o)) {
      return 2;
    }
  }
  // Blocked before the daemon's threads start, so that only the wait takes them.
  const sigset_t stop = vboard::block_stop_signals();
  try {
    vboard::Daemon d(o);
    // The daemon's real-time loop keeps the machine's time; the panel only
    // looks and presses, under the daemon's lock.
#if VBOARD_WITH_PANEL
    std::unique_ptr<vboard::PanelServer> panel;
    if (web) {
      // The panel's record button starts a scenario with the programs on
      // the board, as the daemon knows them from their connections.
      vboard::PanelServer::Recording recording;
      recording.dir = record_dir;
      recording.programs = [&d] {
        std::vector<std::vector<std::string>> all;
        for (const vboard::Daemon::ProgramSeen& p : d.programs()) all.push_back(p.argv);
        return all;
      };
      panel = std::make_unique<vboard::PanelServer>(d.machine(), d.machine_lock(), vboard::PanelServer::Actions{},
                                                    vboard::PanelServer::Limits{}, recording);
    }
#else
    if (web) throw std::runtime_error("this build has no panel");
#endif
    std::printf("VBOARD_SOCKET=%s\n", d.socket_path().c_str());
#if VBOARD_WITH_PANEL
    if (panel) std::printf("panel: %s\n", panel->url().c_str());
#endif
    std::fflush(stdout);
    vboard::wait_for_stop(stop);
#if VBOARD_WITH_PANEL
    // Its long polls end before the machine goes.
    if (panel) panel->stop();
#endif
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  return 0;
}

int run_main(int argc, char** argv) {
  const char* env = std::getenv("VBOARD_SOCKET");
  std::string socket = env ? env : "";
  int i = 2;
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    socket = argv[i + 1];
    i += 2;
  }
  if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0 || socket.empty()) return usage();
  vboard::exec_on_daemon(std::vector<std::string>(argv + i + 1, argv + argc), socket);
  std::fprintf(stderr, "vboard: cannot run %s: %s\n", argv[i + 1], std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "daemon") == 0) return daemon_main(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "run") == 0) return run_main(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "test") == 0) return vboard::scenario::test_main(argc, argv);
  vboard::Options o;
  int i = 1;
  while (i < argc && std::strcmp(argv[i], "--") != 0)
    if (!take_option(argc, argv, &i, false, &o)) return 2;
  if (i + 1 >= argc || o.out.empty()) return usage();
  std::vector<std::string> program(argv + i + 1, argv + argc);
  try {
    vboard::RunResult r = vboard::run(program, o);
    std::fputs(r.output.c_str(), stdout);
    std::printf("--- the machine's record (%zu events)\n", r.log.size());
    for (const vboard::Event& e : r.log.events()) std::printf("%s\n", vboard::format(e).c_str());
    std::printf("--- screen: %s/screen.png\n", o.out.c_str());
    if (r.timed_out) std::printf("--- killed: time limit\n");
    std::printf("--- %s %d\n", r.exited ? "exit status" : "signal", r.status);
    return r.exited ? r.status : 128 + r.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 2;
  }
}
