// Tour step: the power microcontroller behind /dev/ttyS1. The library asks
// for the AC-in and power-off states over a real pseudo-terminal at 9600
// baud 8N1; between the queries the microcontroller model's states change,
// and each answer takes its wire time. The board runs in real time here, so
// the times printed are what an application on the device waits.
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "periph.h"
#include "tour.h"
#include "vboard/run.h"
#include "vboard/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs one query, printing what it got and how long it took.
int timed_query(const char* name, int (*query)(int*), int expect, double* total_ms) {
  int state = -1;
  const Clock::time_point start = Clock::now();
  const int r = query(&state);
  const double ms = ms_since(start);
  *total_ms += ms;
  std::printf("    %-16s = %2d  state %d  (%.1f ms)\n", name, r, state, ms);
  return r != 0 || state != expect;
}

int states(vboard::Machine& sb, double* mean_ms) {
  const struct {
    bool ac_in, power_off;
  } steps[] = {{true, false}, {false, false}, {false, true}, {true, true}, {true, false}};
  int failed = 0;
  double total = 0;
  int queries = 0;
  for (const auto& s : steps) {
    sb.mcu->set_ac_in(s.ac_in);
    sb.mcu->set_power_off(s.power_off);
    std::printf("  microcontroller: AC adapter %s, power-off %s\n", s.ac_in ? "in" : "out",
                s.power_off ? "reported" : "not reported");
    failed += timed_query("PHGetJackStatus", PHGetJackStatus, s.ac_in ? 1 : 0, &total);
    failed += timed_query("PHGetPowerStatus", PHGetPowerStatus, s.power_off ? 1 : 0, &total);
    queries += 2;
  }
  *mean_ms = total / queries;
  return failed;
}

// Nobody answering: six requests, each followed by 100 empty polls.
int silence(vboard::Machine& sb) {
  vboard::McuReplies quiet;
  quiet.silent = true;
  sb.mcu->set_replies(quiet);
  const size_t from = vboard::ops(sb.log).size();
  int state = 7;
  const Clock::time_point start = Clock::now();
  const int r = PHGetJackStatus(&state);
  const double ms = ms_since(start);
  int requests = 0;
  for (size_t i = from; i < vboard::ops(sb.log).size(); ++i) requests += vboard::ops(sb.log)[i].op == vboard::Op::kWrite;
  std::printf("  microcontroller silent: PHGetJackStatus = %d after %d requests (%.0f ms), AcInFlag %d\n", r, requests,
              ms, AcInFlag);
  sb.mcu->set_replies(vboard::McuReplies{});
  return r != -1 || requests != 6 || AcInFlag != -1;
}

}  // namespace

int tour_ph(const std::string& out) {
  std::printf("== Power microcontroller: PH on /dev/ttyS1, a pseudo-terminal at 9600 baud 8N1\n");
  vboard::Options o;
  o.out = out + "/ph";
  o.clock = vboard::Clock::Mode::kRealTime;
  vboard::make_dirs(o.out);
  vboard::Machine sb(o);
  int failed = 0;
  {
    vboard::Install install(sb);
    const tcflag_t found = sb.mcu->settings().c_cflag;
    failed += PHInit() != 0;
    const termios applied = sb.mcu->settings();
    std::printf("  PHInit: port settings found c_cflag 0x%x, applied c_iflag 0x%x c_cflag 0x%x c_lflag 0x%x\n",
                unsigned(found), unsigned(applied.c_iflag), unsigned(applied.c_cflag), unsigned(applied.c_lflag));
    double mean = 0;
    failed += states(sb, &mean);
    std::printf(
        "  answered query: %.1f ms on average; %.2fx the polling floor (15 ms), %.2fx the wire time (12.5 ms)\n", mean,
        mean / 15.0, mean / 12.5);
    failed += silence(sb);
    failed += PHClose() != 0;
    std::printf("  PHClose: port settings back to c_cflag 0x%x; the microcontroller took in %u requests\n",
                unsigned(sb.mcu->settings().c_cflag), sb.mcu->requests());
    failed += sb.mcu->settings().c_cflag != found;
  }
  sb.report();
  std::printf("  events: %s/events.txt\n", o.out.c_str());
  return failed;
}
