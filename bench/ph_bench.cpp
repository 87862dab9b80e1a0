// Wall time of the power microcontroller's queries against the model on a
// pseudo-terminal, as an application on the device waits for them.
//
// The board runs in real time, so the microcontroller model keeps the
// host's time and every sleep is a real one.
//
// Two references for an answered query: the line itself (12 bytes at 9600
// baud 8N1, request and answer, about 12.5 ms, which the 10 ms pause
// overlaps) and the polling floor (the pause, then one byte per poll with
// a 1 ms sleep after each: the answer's first three bytes are waiting when
// the pause ends, so its six bytes are taken in at 10, 11, ..., 15 ms).
// An unanswered query takes six pauses and 600 polls, 0.66 s by design.
#include <benchmark/benchmark.h>

#include <chrono>

#include "periph.h"
#include "vboard/machine.h"

namespace {

constexpr double kWireMs = 12.5;
constexpr double kFloorMs = 15.0;
constexpr double kUnansweredMs = 660.0;

struct OpenPort {
  OpenPort() {
    if (PHInit() != 0) ok = false;
  }
  ~OpenPort() { PHClose(); }
  static vboard::Options real_time() {
    vboard::Options o;
    o.clock = vboard::Clock::Mode::kRealTime;
    return o;
  }
  vboard::Machine sb{real_time()};
  vboard::Install install{sb};
  bool ok = true;
};

// Times each query on its own and reports the mean against the references.
template <typename Setup>
void run_queries(benchmark::State& state, int want, Setup setup) {
  OpenPort port;
  if (!port.ok) {
    state.SkipWithError("PHInit failed");
    return;
  }
  setup(*port.sb.mcu);
  double total_ms = 0;
  int wrong = 0;
  for (auto _ : state) {
    port.sb.log.clear();
    int ac = -1;
    const auto start = std::chrono::steady_clock::now();
    const int r = PHGetJackStatus(&ac);
    const auto end = std::chrono::steady_clock::now();
    total_ms += std::chrono::duration<double, std::milli>(end - start).count();
    wrong += r != want;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (wrong) state.SkipWithError("a query did not end as it should");
  const double mean = total_ms / double(state.iterations());
  state.counters["mean_ms"] = mean;
  if (want == 0) {
    state.counters["x_floor"] = mean / kFloorMs;
    state.counters["x_wire"] = mean / kWireMs;
  } else {
    state.counters["x_design"] = mean / kUnansweredMs;
  }
}

void BM_AnsweredQuery(benchmark::State& state) {
  run_queries(state, 0, [](vboard::PowerMcu&) {});
}
BENCHMARK(BM_AnsweredQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_UnansweredQuery(benchmark::State& state) {
  run_queries(state, -1, [](vboard::PowerMcu& mcu) {
    vboard::McuReplies quiet;
    quiet.silent = true;
    mcu.set_replies(quiet);
  });
}
BENCHMARK(BM_UnansweredQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
