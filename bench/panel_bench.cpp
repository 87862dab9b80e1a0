// What the live board costs its host: the daemon with its panel, in this
// process, over windows of wall time. cpu_% is the CPU every thread of the
// process took (the daemon's clock, the panel's workers and watchers) as a
// share of one core; rss_MiB the resident set at the end. Clients here
// spend their time blocked in recv, so the figure is the board's.
//   idle:          nobody looks
//   state_polls/N: N pages' state long polls waiting for a change
//   frame_polls/N: N frame long polls waiting on a still screen
//   pages/N:       N pages, each a state and a frame long poll (24 is
//                  more than the panel lets wait at once)
//   idle_conns/N:  N connections opened and left silent; request_ms is
//                  how long a page's request then took to be answered
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vboard/daemon.h"
#include "vboard/panel_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Board {
  vboard::Daemon daemon;
  vboard::PanelServer panel{daemon.machine(), daemon.machine_lock()};

  // The panel's path, with the owner's token.
  std::string path(const std::string& p) const {
    const std::string url = panel.url();
    const size_t q = url.find('?');
    if (q == std::string::npos) return p;
    return p + (p.find('?') == std::string::npos ? "?" : "&") + url.substr(q + 1);
  }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", panel.port());
    c->set_read_timeout(60, 0);
    return c;
  }
};

// Long polls that go on asking while the window runs: each thread waits on
// its own connection for a change that does not come.
class Pollers {
 public:
  Pollers(const Board& b, int state, int frame) {
    auto c = b.client();
    const auto s = c->Get(b.path("/api/state").c_str());
    const auto f = c->Get(b.path("/api/frame?since=0").c_str());
    if (!s || !f) throw std::runtime_error("panel does not answer");
    const std::string v = nlohmann::json::parse(s->body)["v"];
    const std::string gen = f->get_header_value("X-Generation");
    for (int i = 0; i < state + frame; ++i) {
      const std::string p = i < state ? b.path("/api/state?wait=1&v=" + v) : b.path("/api/frame?since=" + gen);
      // As the page asks again: not sooner than this after its last ask.
      const auto pause = i < state ? 40ms : 16ms;
      threads_.emplace_back([this, &b, p, pause] {
        auto c = b.client();
        while (!stop_) {
          const auto asked = Clock::now();
          const auto r = c->Get(p.c_str());
          std::this_thread::sleep_until(asked + pause + (r && r->has_header("Retry-After") ? 1s : 0s));
        }
      });
    }
  }
  // A waiting poll ends when the server stops.
  void finish(vboard::PanelServer& panel) {
    stop_ = true;
    panel.stop();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void window(benchmark::State& state) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += cpu_seconds() - c0;
    wall += dt;
    state.SetIterationTime(dt);
  }
  state.counters["cpu_%"] = 100.0 * cpu / wall;
  state.counters["rss_MiB"] = rss_mib();
}

void BM_DaemonIdle(benchmark::State& state) {
  vboard::Daemon d;
  window(state);
}
BENCHMARK(BM_DaemonIdle)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Idle(benchmark::State& state) {
  Board b;
  window(state);
}
BENCHMARK(BM_Idle)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_StatePolls(benchmark::State& state) {
  Board b;
  Pollers p(b, int(state.range(0)), 0);
  std::this_thread::sleep_for(200ms);  // every poll has arrived
  window(state);
  p.finish(b.panel);
}
BENCHMARK(BM_StatePolls)->Arg(22)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_FramePolls(benchmark::State& state) {
  Board b;
  Pollers p(b, 0, int(state.range(0)));
  std::this_thread::sleep_for(200ms);
  window(state);
  p.finish(b.panel);
}
BENCHMARK(BM_FramePolls)->Arg(22)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Pages(benchmark::State& state) {
  Board b;
  Pollers p(b, int(state.range(0)), int(state.range(0)));
  std::this_thread::sleep_for(200ms);
  window(state);
  p.finish(b.panel);
}
BENCHMARK(BM_Pages)->Arg(1)->Arg(11)->Arg(24)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_IdleConnections(benchmark::State& state) {
  Board b;
  std::vector<int> held;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(b.panel.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < state.range(0); ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      return;
    }
    held.push_back(s);
  }
  window(state);
  const auto t0 = Clock::now();
  const auto r = b.client()->Get(b.path("/api/state").c_str());
  state.counters["request_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || r->status != 200) state.SkipWithError("the request was not answered");
  for (int s : held) ::close(s);
}
BENCHMARK(BM_IdleConnections)->Arg(200)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
