// A working day on the live board, compressed: starts `vboard daemon --web`
// as its own process and prints its resident memory after a program polls
// /dev/ts as fast as it can, and after it makes refused 64 KiB writes; then
// the worst round trip of a board call while the panel hands out the whole
// record as /api/events.jsonl.
//   board_soak VBOARD [POLL_SECONDS=60] [REFUSED_WRITES=2000]
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vboard/remote_nodes.h"
#include "vboard/ts.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Daemon {
  pid_t pid = -1;
  std::string socket, url;
};

// The daemon with its panel, and the two lines it prints once it serves.
Daemon start(const char* vboard) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  Daemon d;
  d.pid = ::fork();
  if (d.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(vboard, vboard, "daemon", "--web", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[4096];
  while ((d.socket.empty() || d.url.empty()) && std::fgets(line, sizeof line, f)) {
    std::string s(line);
    s.erase(s.find_last_not_of("\r\n") + 1);
    if (s.rfind("VBOARD_SOCKET=", 0) == 0) d.socket = s.substr(14);
    if (s.rfind("panel: ", 0) == 0) d.url = s.substr(7);
  }
  std::fclose(f);
  if (d.socket.empty() || d.url.empty()) {
    std::fprintf(stderr, "board_soak: the daemon did not start\n");
    std::exit(1);
  }
  return d;
}

// "VmRSS" or "VmHWM" of a process, in MiB.
double status_mib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0;
  return -1;
}

void print_memory(const Daemon& d, const char* after) {
  std::printf("  %-40s RSS %8.1f MiB   peak %8.1f MiB\n", after, status_mib(d.pid, "VmRSS"),
              status_mib(d.pid, "VmHWM"));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: board_soak VBOARD [POLL_SECONDS] [REFUSED_WRITES]\n");
    return 2;
  }
  const int poll_s = argc > 2 ? std::atoi(argv[2]) : 60;
  const int refused = argc > 3 ? std::atoi(argv[3]) : 2000;
  Daemon d = start(argv[1]);
  std::printf("board_soak: daemon %d\n", int(d.pid));
  print_memory(d, "started");
  {
    vboard::RemoteNodes nodes(d.socket);
    const int ts = nodes.open("/dev/ts", O_RDWR | O_NONBLOCK);
    if (ts < 0) return 1;

    uint8_t record[16];
    unsigned long polls = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(poll_s); Clock::now() < end; ++polls)
      nodes.read(ts, record, sizeof record);
    std::printf("  %lu reads of /dev/ts in %d s\n", polls, poll_s);
    print_memory(d, "after the /dev/ts poll");

    // The driver takes 32-byte calibration records only.
    const std::vector<uint8_t> big(64 * 1024, 0xA5);
    long last = 0;
    for (int i = 0; i < refused; ++i) last = nodes.write(ts, big.data(), big.size());
    std::printf("  %d writes of 64 KiB to /dev/ts, each answered %ld\n", refused, last);
    print_memory(d, "after the refused writes");

    // The whole record downloads while this process keeps calling the board.
    const std::string rest = d.url.substr(d.url.find("//") + 2);
    const std::string host_port = rest.substr(0, rest.find('/'));
    const std::string query = rest.find('?') == std::string::npos ? "" : rest.substr(rest.find('?'));
    httplib::Client web("http://" + host_port);
    web.set_read_timeout(600, 0);
    std::atomic<bool> done{false};
    size_t body = 0;
    int status = 0;
    Clock::duration took{};
    std::thread download([&] {
      const auto t0 = Clock::now();
      auto r = web.Get("/api/events.jsonl" + query, [&](const char*, size_t n) {
        body += n;
        return true;
      });
      took = Clock::now() - t0;
      status = r ? r->status : -1;
      done = true;
    });
    // Round trips until `stop`: their count, median and worst.
    auto probe = [&](const std::function<bool()>& stop) {
      std::vector<double> trips;
      uint8_t battery[2];
      while (!stop()) {
        const auto t0 = Clock::now();
        nodes.ioctl(ts, vboard::TouchDriver::kBatteryRequest, battery);
        trips.push_back(ms(Clock::now() - t0));
      }
      std::sort(trips.begin(), trips.end());
      std::printf("%zu, median %.3f ms, worst %.1f ms\n", trips.size(), trips.empty() ? 0 : trips[trips.size() / 2],
                  trips.empty() ? 0 : trips.back());
    };
    std::printf("  board round trips during the download: ");
    probe([&] { return done.load(); });
    download.join();
    std::printf("  /api/events.jsonl: status %d, %.1f MiB in %.0f ms\n", status, double(body) / (1 << 20), ms(took));
    // The same time again without it: what this machine's load alone gives.
    std::printf("  board round trips as long again, no download: ");
    const auto quiet_end = Clock::now() + took;
    probe([&] { return Clock::now() >= quiet_end; });
    print_memory(d, "after the download");
    nodes.close(ts);
  }
  ::kill(d.pid, SIGTERM);
  int st = 0;
  ::waitpid(d.pid, &st, 0);
  return 0;
}
