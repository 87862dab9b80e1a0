// What the device's tick does to code that polls with short sleeps, on a
// virtual board in both timings: exact (a sleep takes what it asks for)
// and device (it ends on the device kernel's 10 ms tick, as usleep(1) and
// a 1 ms nanosleep do at HZ 100). The figures are the counters, in virtual
// time, the same on every host: the board's clock and the reads that
// crossed the node. The Time column is the board's clock too (the
// benchmark's thread is the board's, so its clock calls reach the board);
// CPU is what the run cost here.
//
// The virtual pen has its next sample waiting whenever the driver runs
// dry, so a calibration's polls are its samples and pen-ups, in either
// timing: the timing shows in how long they take.
//
// - A whole `touchcal c` calibration by the virtual pen: the /dev/ts reads
//   (polls; the tool sleeps usleep(1) after each) and how long it took.
// - One PH query (PHGetJackStatus): the /dev/ttyS1 reads and how long it
//   took, answered and with the microcontroller silent (six requests of a
//   10 ms pause and a hundred polls with a 1 ms sleep after each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "periph.h"
#include "touchcal.h"
#include "vboard/machine.h"

namespace {

constexpr double kNsPerMs = 1e6;

vboard::Options on_board(vboard::Clock::Timing timing) {
  vboard::Options o;
  o.timing = timing;
  return o;
}

size_t reads_of(const vboard::EventLog& log, const char* node) {
  size_t n = 0;
  for (const vboard::NodeOp& o : vboard::ops(log, node)) n += o.op == vboard::Op::kRead;
  return n;
}

const char* name_of(vboard::Clock::Timing t) { return t == vboard::Clock::Timing::kDevice ? "device" : "exact"; }

// The tool prints a line per sample; the figures are what is wanted here.
class Quiet {
 public:
  Quiet() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

void BM_Calibration(benchmark::State& state) {
  const auto timing = static_cast<vboard::Clock::Timing>(state.range(0));
  state.SetLabel(name_of(timing));
  char dir[] = "/tmp/timing-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no sandbox directory");
    return;
  }
  vboard::Options o = on_board(timing);
  o.pen = "cross:30,cross:30,cross:30";
  o.sandbox = dir;
  {
    vboard::Machine m(o);
    vboard::Install install(m);
    char name[] = "touchcal";
    char mode[] = "c";
    char* argv[] = {name, mode, nullptr};
    int status = -1;
    for (auto _ : state) {
      Quiet quiet;
      status = touchcal_main(2, argv);
    }
    // Three crosses pressed, and the driver back in calibrated reporting.
    if (status != kExitDone || m.pen.pressed().size() != 3 || g_ts_mode != 0)
      state.SkipWithError("the calibration did not end as it should");
    state.counters["polls"] = double(reads_of(m.log, "/dev/ts"));
    state.counters["virtual_ms"] = double(m.clock.now()) / kNsPerMs;
  }
  std::system((std::string("rm -rf '") + dir + "'").c_str());
}
BENCHMARK(BM_Calibration)
    ->Arg(int(vboard::Clock::Timing::kExact))
    ->Arg(int(vboard::Clock::Timing::kDevice))
    ->ArgName("timing")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Back to back from the board's start: in device timing each starts on a
// tick, as a query does after any sleep on the device.
void BM_PhQuery(benchmark::State& state) {
  const auto timing = static_cast<vboard::Clock::Timing>(state.range(0));
  const bool answered = state.range(1) != 0;
  state.SetLabel(std::string(name_of(timing)) + (answered ? ", answered" : ", silent"));
  vboard::Machine m(on_board(timing));
  vboard::Install install(m);
  if (PHInit() != 0) {
    state.SkipWithError("PHInit failed");
    return;
  }
  if (!answered) {
    vboard::McuReplies quiet;
    quiet.silent = true;
    m.mcu->set_replies(quiet);
  }
  int wrong = 0;
  size_t polls = 0;
  int64_t took = 0;
  for (auto _ : state) {
    m.log.clear();
    const int64_t start = m.clock.now();
    int ac = -1;
    wrong += PHGetJackStatus(&ac) != (answered ? 0 : -1);
    took += m.clock.now() - start;
    polls += reads_of(m.log, "/dev/ttyS1");
  }
  PHClose();
  if (wrong) state.SkipWithError("a query did not end as it should");
  const double n = double(state.iterations());
  state.counters["polls"] = double(polls) / n;
  state.counters["virtual_ms"] = double(took) / kNsPerMs / n;
}
BENCHMARK(BM_PhQuery)
    ->ArgsProduct({{int(vboard::Clock::Timing::kExact), int(vboard::Clock::Timing::kDevice)}, {1, 0}})
    ->ArgNames({"timing", "answered"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
