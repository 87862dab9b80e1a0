// What the daemon costs a process: a read, a write and an ioctl forwarded
// to the shared machine, each against a bare round trip of a packet of the
// same size over the same kind of socket, measured in the same run. The
// ratio forwarded / bare is the daemon's own cost (target: at most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vboard/daemon.h"
#include "vboard/remote_nodes.h"

namespace {

// A peer that answers every packet with one of the same size.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      if (::send(fd, buf, size_t(n), MSG_NOSIGNAL) != n) break;
  });
  char msg[vboard::wire::kHeaderSize + 8] = {};
  for (auto _ : state) {
    if (::send(sv[0], msg, sizeof msg, 0) != ssize_t(sizeof msg) || ::recv(sv[0], msg, sizeof msg, 0) <= 0) {
      state.SkipWithError("echo");
      break;
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_BareSocketRoundTrip);

struct OnDaemon {
  vboard::Daemon daemon;
  vboard::RemoteNodes nodes{daemon.socket_path()};
  // The machine's record grows with every call; kept small between runs.
  void forget() {
    daemon.with_machine([](vboard::Machine& m) { m.log.clear(); });
  }
};

void BM_ForwardedRead(benchmark::State& state) {
  OnDaemon d;
  const int fd = d.nodes.open("/dev/panelio", O_RDWR | O_NONBLOCK);
  uint8_t record[8];
  for (auto _ : state) benchmark::DoNotOptimize(d.nodes.read(fd, record, 1));
  d.nodes.close(fd);
  d.forget();
}
BENCHMARK(BM_ForwardedRead);

void BM_ForwardedWrite(benchmark::State& state) {
  OnDaemon d;
  const int fd = d.nodes.open("/dev/panelio", O_RDWR | O_NONBLOCK);
  const uint8_t led_off = 0x10;
  for (auto _ : state) benchmark::DoNotOptimize(d.nodes.write(fd, &led_off, 1));
  d.nodes.close(fd);
  d.forget();
}
BENCHMARK(BM_ForwardedWrite);

void BM_ForwardedIoctl(benchmark::State& state) {
  OnDaemon d;
  const int fd = d.nodes.open("/dev/ts", O_RDWR);
  uint8_t reading[2];
  for (auto _ : state) benchmark::DoNotOptimize(d.nodes.ioctl(fd, vboard::TouchDriver::kBatteryRequest, reading));
  d.nodes.close(fd);
  d.forget();
}
BENCHMARK(BM_ForwardedIoctl);

}  // namespace
