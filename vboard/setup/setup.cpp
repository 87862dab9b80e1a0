/*
 * Carries a board's settings through the process environment and builds the board from them.
 * Reading overlays the variables that are set onto the values already in Options, and writing puts
 * them all back, so that a child process inheriting the environment can load the same settings.
 * The constructor then checks what the reading let through and attaches the devices, and report()
 * saves the results when an output folder is named.
 */
#include "vboard/setup.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vboard {

namespace {

bool env_int(const char* name, long lo, long hi, long* v, std::string* error) {
  const char* s = std::getenv(name);
  if (!s) return true;
  char* end = nullptr;
  // Base 0 takes the prefix into account: "0x10" gives 16 and "010" gives 8.
  long n = std::strtol(s, &end, 0);
  // An empty string needs its own test, since strtol returns 0 with end at the terminator.
  if (*s == '\0' || *end != '\0' || n < lo || n > hi) {
    *error = std::string(name) + ": not a number in range: " + s;
    return false;
  }
  *v = n;
  return true;
}

void env_str(const char* name, std::string* v) {
  // A variable set to nothing still replaces the value, so an empty field written by to_env()
  // reads back empty.
  if (const char* s = std::getenv(name)) *v = s;
}

Panel::Map panel_map(const std::string& name) {
  if (name == "factory") return Panel::factory();
  if (name == "wide") return Panel::wide();
  throw std::invalid_argument("unknown panel: " + name);
}

}  // namespace

bool Options::from_env(std::string* error) {
  // Preloaded with the current value, which env_int leaves alone when the variable is unset.
  long v = bpp;
  if (!env_int("VBOARD_BPP", 16, 32, &v, error)) return false;
  bpp = int(v);
  v = noise;
  if (!env_int("VBOARD_NOISE", 0, 4095, &v, error)) return false;
  noise = int(v);
  v = long(seed);
  if (!env_int("VBOARD_SEED", 0, 0x7fffffff, &v, error)) return false;
  seed = uint32_t(v);
  env_str("VBOARD_PEN", &pen);
  env_str("VBOARD_FAULTS", &faults);
  env_str("VBOARD_SANDBOX", &sandbox);
  env_str("VBOARD_OUT", &out);
  env_str("VBOARD_PANEL", &panel);
  return true;
}

void Options::to_env() const {
  setenv("VBOARD_BPP", std::to_string(bpp).c_str(), 1);
  setenv("VBOARD_NOISE", std::to_string(noise).c_str(), 1);
  setenv("VBOARD_SEED", std::to_string(seed).c_str(), 1);
  setenv("VBOARD_PEN", pen.c_str(), 1);
  setenv("VBOARD_FAULTS", faults.c_str(), 1);
  setenv("VBOARD_SANDBOX", sandbox.c_str(), 1);
  setenv("VBOARD_OUT", out.c_str(), 1);
  setenv("VBOARD_PANEL", panel.c_str(), 1);
}

StandardBoard::StandardBoard(const Options& o)
    : options(o),
      panel(panel_map(o.panel), o.noise, o.seed),
      fb(std::make_shared<Framebuffer>(o.bpp)),
      ts(std::make_shared<TouchDriver>(panel)),
      pen(*ts, *fb) {
  // A depth such as 24 passes from_env's range and is stopped here.
  if (o.bpp != 16 && o.bpp != 32) throw std::invalid_argument("bpp must be 16 or 32");
  if (!pen.parse(o.pen)) throw std::invalid_argument("bad pen script: " + o.pen);
  if (!board.faults().parse(o.faults)) throw std::invalid_argument("bad fault list: " + o.faults);
  if (!o.sandbox.empty()) board.set_sandbox(o.sandbox);
  pen.set_shot_dir(o.out);
  board.add("/dev/fb0", fb);
  board.add("/dev/ts", ts);
}

void StandardBoard::report() const {
  if (options.out.empty()) return;
  std::ofstream trace(options.out + "/trace.txt");
  for (const TraceEntry& e : board.trace()) trace << format(e) << '\n';
  std::ofstream commands(options.out + "/commands.txt");
  for (const std::string& c : board.commands()) commands << c << '\n';
  fb->screenshot(options.out + "/screen.png");
}

}  // namespace vboard
