// vboard: runs a program on the virtual board and shows what the board saw.
//   vboard [--bpp 16|32] [--pen SCRIPT] [--faults LIST] [--sandbox DIR]
//          [--panel factory|wide] [--noise N] [--seed N] --out DIR -- PROGRAM [ARG...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "vboard/run.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vboard [--bpp 16|32] [--pen SCRIPT] [--faults LIST] [--sandbox DIR]\n"
               "              [--panel factory|wide] [--noise N] [--seed N] --out DIR -- PROGRAM [ARG...]\n"
               "  SCRIPT  cross:SAMPLES,point:X:Y:SAMPLES,signal:NUMBER,...\n"
               "  LIST    missing=NODE;ioctl=NODE:REQUEST[:NTH];mmap=NODE;short=NODE:BYTES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vboard::Options o;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--bpp") o.bpp = std::atoi(val.c_str());
    else if (opt == "--pen") o.pen = val;
    else if (opt == "--faults") o.faults = val;
    else if (opt == "--sandbox") o.sandbox = val;
    else if (opt == "--panel") o.panel = val;
    else if (opt == "--noise") o.noise = std::atoi(val.c_str());
    else if (opt == "--seed") o.seed = uint32_t(std::strtoul(val.c_str(), nullptr, 0));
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
