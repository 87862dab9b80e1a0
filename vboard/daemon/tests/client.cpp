// A process for the daemon's tests to run on its machine: plain C library
// calls on the device nodes, each step reported on standard output as one
// line, so the test can wait for it.
//   client write NODE BYTE    writes one command byte, closes
//   client key NODE           waits for one key record: "record TYPE CODE"
//   client readloop NODE      reads for ever ("reading" once it has begun)
//   client spin               runs for ever without a call or a pause
//   client print N            prints N numbered lines of 100 bytes at once,
//                             then sleeps until a signal
//   client fb                 maps /dev/fb0 and draws 0xAB into its first bytes
//   client jack               PHGetJackStatus through /dev/ttyS1
//   client led MASK ON        KHSetLedStatus, then sleeps until a signal, holding
//                             /dev/panelio open, as an application would
//   client fbcut              maps /dev/fb0, tries to resize and reseal its
//                             memory ("NAME RESULT ERRNO" each), then draws
//                             0xCD into its first bytes
//   client fork N WORD LEVEL  opens the jack detector and /dev/ts, forks; the
//                             parent asks the jack status N times, the child
//                             the battery level, each counting the answers
//                             that are its own; then the parent asks once
//                             more on the file the child closed its copy of
//   client forkthreads K WORD LEVEL
//                             one thread asks the jack status without pause
//                             while the main one forks K children one after
//                             another, each asking the battery level once
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "periph.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int open_node(const char* path, int flags) {
  int fd = ::open(path, flags);
  if (fd < 0) {
    say(std::string("open failed: ") + std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// "NAME RESULT ERRNO", ERRNO 0 on success.
void report(const std::string& what, int r) {
  say(what + " " + std::to_string(r) + " " + std::to_string(r < 0 ? errno : 0));
}

// A program that tries to take the screen's memory away from the others.
int cut_screen() {
  int fd = open_node("/dev/fb0", O_RDWR);
  fb_fix_screeninfo fix{};
  if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return 1;
  void* p = ::mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 1;
  report("grow", ::ftruncate(fd, off_t(fix.smem_len) * 2));
  // A later seal against writing would keep every other program from
  // mapping the screen.
  report("seal", ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE));
  report("shrink", ::ftruncate(fd, 0));
  std::memset(p, 0xCD, 4);
  say("drew");
  ::munmap(p, fix.smem_len);
  return ::close(fd) == 0 ? 0 : 1;
}

bool jack_is(int word) {
  int status = -1;
  return DHGetJackStatus(&status) == 0 && status == word;
}

bool battery_is(int level) {
  int got = -1;
  return THGetBatteryStatus(&got) == 0 && got == level;
}

int fork_and_ask(int n, int word, int level) {
  if (DHInit() != 0 || THInit() != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    int own = 0;
    for (int i = 0; i < n; ++i) own += battery_is(level);
    say("child " + std::to_string(own) + " of " + std::to_string(n));
    DHClose();
    THClose();
    std::exit(own == n ? 0 : 1);
  }
  int own = 0;
  for (int i = 0; i < n; ++i) own += jack_is(word);
  int status = 0;
  ::waitpid(child, &status, 0);
  say("parent " + std::to_string(own) + " of " + std::to_string(n));
  say(std::string("after child ") + (battery_is(level) ? "own" : "lost"));
  DHClose();
  THClose();
  return 0;
}

int fork_while_asking(int k, int word, int level) {
  if (DHInit() != 0 || THInit() != 0) return 1;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread asker([&] {
    while (!stop) wrong += !jack_is(word);
  });
  int fine = 0;
  for (int i = 0; i < k; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      // A child stuck on a lock taken by a thread it does not have ends
      // here instead of hanging the test.
      ::alarm(30);
      ::_exit(battery_is(level) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
    ++fine;
  }
  stop = true;
  asker.join();
  say("children " + std::to_string(fine) + " of " + std::to_string(k) + " wrong " + std::to_string(wrong));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "write" && argc == 4) {
    int fd = open_node(argv[2], O_WRONLY);
    const uint8_t byte = uint8_t(std::strtoul(argv[3], nullptr, 0));
    const ssize_t n = ::write(fd, &byte, 1);
    const int r = ::close(fd);
    say("wrote " + std::to_string(n) + " close " + std::to_string(r));
    return n == 1 && r == 0 ? 0 : 1;
  }
  if (cmd == "print" && argc == 3) {
    const long lines = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < lines; ++i) std::printf("line %6ld %s\n", i, std::string(88, '.').c_str());
    std::fflush(stdout);
    for (;;) ::sleep(1);
  }
  if (cmd == "spin") {
    say("spinning");
    for (volatile unsigned turns = 0;; turns = turns + 1) {
    }
  }
  if ((cmd == "key" || cmd == "readloop") && argc == 3) {
    int fd = open_node(argv[2], O_RDONLY | O_NONBLOCK);
    say(cmd == "key" ? "open" : "reading");
    for (;;) {
      uint8_t record[8];
      // panelio counts in records.
      if (::read(fd, record, 1) == 1 && cmd == "key") {
        say("record " + std::to_string(record[0] | record[1] << 8) + " " + std::to_string(record[2] | record[3] << 8));
        return ::close(fd) == 0 ? 0 : 1;
      }
      ::usleep(1000);
    }
  }
  if (cmd == "fb") {
    int fd = open_node("/dev/fb0", O_RDWR);
    fb_fix_screeninfo fix{};
    if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return 1;
    void* p = ::mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 1;
    std::memset(p, 0xAB, 4);
    say("drew " + std::to_string(fix.smem_len) + " line " + std::to_string(fix.line_length));
    ::munmap(p, fix.smem_len);
    return ::close(fd) == 0 ? 0 : 1;
  }
  if (cmd == "jack") {
    int ac_in = -1;
    if (PHInit() != 0) return 1;
    const int r = PHGetJackStatus(&ac_in);
    PHClose();
    say("jack " + std::to_string(r) + " ac " + std::to_string(ac_in));
    return 0;
  }
  if (cmd == "led" && argc == 4) {
    if (KHInit() != 0) return 1;
    const int r = KHSetLedStatus(int(std::strtol(argv[2], nullptr, 0)), int(std::strtol(argv[3], nullptr, 0)));
    say("led " + std::to_string(r));
    // Sleeps rather than pauses, so that a board whose time its programs
    // share can move on while it waits.
    for (;;) ::sleep(1);
  }
  if (cmd == "fbcut") return cut_screen();
  const auto number = [&](int i) { return int(std::strtol(argv[i], nullptr, 0)); };
  if (cmd == "fork" && argc == 5) return fork_and_ask(number(2), number(3), number(4));
  if (cmd == "forkthreads" && argc == 5) return fork_while_asking(number(2), number(3), number(4));
  return 2;
}
