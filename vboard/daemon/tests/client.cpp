// A process for the daemon's tests to run on its machine: plain C library
// calls on the device nodes, each step reported on standard output as one
// line, so the test can wait for it.
//   client write NODE BYTE    writes one command byte, closes
//   client key NODE           waits for one key record: "record TYPE CODE"
//   client readloop NODE      reads for ever ("reading" once it has begun)
//   client fb                 maps /dev/fb0 and draws 0xAB into its first bytes
//   client jack               PHGetJackStatus through /dev/ttyS1
//   client led MASK ON        KHSetLedStatus, then waits for a signal holding
//                             /dev/panelio open, as an application would
//   client fbcut              maps /dev/fb0, tries to resize and reseal its
//                             memory ("NAME RESULT ERRNO" each), then draws
//                             0xCD into its first bytes
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    ::pause();
    return 0;
  }
  if (cmd == "fbcut") return cut_screen();
  return 2;
}
