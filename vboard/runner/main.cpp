// vboard: runs a program on the virtual board and shows what the board saw.
//   vboard [--bpp 16|32] [--pen SCRIPT] [--faults LIST] [--sandbox DIR]
//          [--panel factory|wide] [--noise N] [--seed N] --out DIR -- PROGRAM [ARG...]
// or keeps one board on for many programs:
//   vboard daemon [--bpp 16|32] [--sandbox DIR] [--panel ...] [--noise N] [--seed N] [--web]
//   vboard run [--socket PATH] -- PROGRAM [ARG...]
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
#if VBOARD_WITH_PANEL
#include "vboard/panel_server.h"
#endif
#include "vboard/run.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vboard [--bpp 16|32] [--pen SCRIPT] [--faults LIST] [--sandbox DIR]\n"
               "              [--panel factory|wide] [--noise N] [--seed N] --out DIR -- PROGRAM [ARG...]\n"
               "       vboard daemon [--bpp 16|32] [--sandbox DIR] [--panel factory|wide] [--noise N] [--seed N] [--web]\n"
               "       vboard run [--socket PATH] -- PROGRAM [ARG...]   (PATH defaults to $VBOARD_SOCKET)\n"
               "  SCRIPT  cross:SAMPLES,point:X:Y:SAMPLES,signal:NUMBER,...\n"
               "  LIST    missing=NODE;ioctl=NODE:REQUEST[:NTH];mmap=NODE;short=NODE:BYTES\n");
  return 2;
}

// The machine's options; false for one that is not.
bool machine_option(const std::string& opt, const std::string& val, vboard::Options* o) {
  if (opt == "--bpp") o->bpp = std::atoi(val.c_str());
  else if (opt == "--sandbox") o->sandbox = val;
  else if (opt == "--panel") o->panel = val;
  else if (opt == "--noise") o->noise = std::atoi(val.c_str());
  else if (opt == "--seed") o->seed = uint32_t(std::strtoul(val.c_str(), nullptr, 0));
  else return false;
  return true;
}

// Runs until SIGINT or SIGTERM; the socket path goes to standard output as
// the line a shell can export, and with --web the panel's address after it,
// with the token that lets its owner in.
// (--panel already names the touch panel's mapping.)
int daemon_main(int argc, char** argv) {
  vboard::Options o;
  bool web = false;
  for (int i = 2; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--web") == 0) {
      web = true;
      --i;
      continue;
    }
    if (i + 1 >= argc || !machine_option(argv[i], argv[i + 1], &o)) return usage();
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the daemon's threads start, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    vboard::Daemon d(o);
    // The daemon's real-time loop keeps the machine's time; the panel only
    // looks and presses, under the daemon's lock.
#if VBOARD_WITH_PANEL
    std::unique_ptr<vboard::PanelServer> panel;
    if (web) panel = std::make_unique<vboard::PanelServer>(d.machine(), d.machine_lock());
#else
    if (web) throw std::runtime_error("this build has no panel");
#endif
    std::printf("VBOARD_SOCKET=%s\n", d.socket_path().c_str());
#if VBOARD_WITH_PANEL
    if (panel) std::printf("panel: %s\n", panel->url().c_str());
#endif
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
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
  vboard::Options o;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string opt = argv[i], val = argv[i + 1];
    if (machine_option(opt, val, &o)) continue;
    if (opt == "--pen") o.pen = val;
    else if (opt == "--faults") o.faults = val;
    else if (opt == "--out") o.out = val;
    else return usage();
  }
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
