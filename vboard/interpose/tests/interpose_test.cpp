// The board's own behaviour: routing through the interposer, faults, the
// trace, the sandboxed disk, the shell and the clock.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vboard/machine.h"

namespace {

// A node that answers reads with a counter and remembers what was written.
class Counter : public vboard::Device {
 public:
  struct F : vboard::File {
    explicit F(Counter& c) : c(c) {}
    ssize_t read(void* buf, size_t n) override {
      for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = uint8_t(c.next++);
      return ssize_t(n);
    }
    ssize_t write(const void* buf, size_t n) override {
      c.written.append(static_cast<const char*>(buf), n);
      return ssize_t(n);
    }
    long ioctl(unsigned long req, void* arg) override {
      if (req != kGet) return -ENOTTY;
      std::memcpy(arg, "\x2a\0\0\0", 4);
      return 0;
    }
    Counter& c;
  };
  static constexpr unsigned long kGet = vboard::ioc::make(vboard::ioc::kRead, 'c', 1, 4);
  std::unique_ptr<vboard::File> open(int, int*) override { return std::make_unique<F>(*this); }
  int next = 0;
  std::string written;
};

class BoardTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vboard-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    board.add("/dev/counter", counter);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  vboard::Board board;
  vboard::Install install{board};
  std::string dir;
};

TEST_F(BoardTest, DeviceGetsRealDistinctDescriptorsAndIsTraced) {
  int a = open("/dev/counter", O_RDWR | O_NONBLOCK);
  int b = open("/dev/counter", O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(fcntl(a, F_GETFD), -1) << "the descriptor must be a real one";
  uint8_t buf[3];
  EXPECT_EQ(read(a, buf, 3), 3);
  EXPECT_EQ(buf[2], 2);
  EXPECT_EQ(write(b, "hi", 2), 2);
  uint32_t word = 0;
  EXPECT_EQ(ioctl(a, Counter::kGet, &word), 0);
  EXPECT_EQ(word, 42u);
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(close(b), 0);
  EXPECT_EQ(counter->written, "hi");

  std::vector<std::string> lines;
  for (const auto& e : board.trace()) lines.push_back(vboard::format(e));
  char flags[32];
  std::snprintf(flags, sizeof flags, "flags=0x%x", unsigned(O_RDWR | O_NONBLOCK));
  std::vector<std::string> want = {
      "/dev/counter open " + std::string(flags) + " = " + std::to_string(a),
      "/dev/counter open flags=0x0 = " + std::to_string(b),
      "/dev/counter read 3 [00 01 02] = 3",
      "/dev/counter write 2 [68 69] = 2",
      "/dev/counter ioctl 0x40046301 [2a 00 00 00] = 0",
      "/dev/counter close = 0",
      "/dev/counter close = 0",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(BoardTest, UnknownNodeIsMissingAndOtherFilesPassThrough) {
  errno = 0;
  EXPECT_EQ(open("/dev/nothing-here", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  std::string path = dir + "/plain";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  EXPECT_EQ(close(fd), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_TRUE(board.trace().empty()) << "only device operations are traced";
}

TEST_F(BoardTest, Faults) {
  struct Case {
    const char* faults;
    int open_result_errno;  // 0: open succeeds
    long ioctl1, ioctl2;    // results of two ioctl uses
    ssize_t read_result;
    ssize_t write_result = 2;  // of a 2-byte write
    int close_errno = 0;
  };
  const Case cases[] = {
      {"missing=/dev/counter", ENOENT, 0, 0, 0},
      {"ioctl=/dev/counter:0x40046301", 0, -1, -1, 8},
      {"ioctl=/dev/counter:0x40046301:2", 0, 0, -1, 8},
      {"short=/dev/counter:5", 0, 0, 0, 5},
      {"shortwrite=/dev/counter:1", 0, 0, 0, 8, 1},
      {"shortwrite=/dev/counter:0", 0, 0, 0, 8, 0},
      {"close=/dev/counter", 0, 0, 0, 8, 2, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    vboard::Board b;
    auto dev = std::make_shared<Counter>();
    b.add("/dev/counter", dev);
    ASSERT_TRUE(b.faults().parse(c.faults));
    vboard::Install in(b);
    int fd = open("/dev/counter", O_RDWR);
    if (c.open_result_errno) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.open_result_errno);
      EXPECT_NE(access("/dev/counter", F_OK), 0);
      continue;
    }
    ASSERT_GE(fd, 0);
    uint32_t w = 0;
    errno = 0;
    EXPECT_EQ(ioctl(fd, Counter::kGet, &w), c.ioctl1);
    EXPECT_EQ(errno, c.ioctl1 < 0 ? EIO : 0);
    EXPECT_EQ(ioctl(fd, Counter::kGet, &w), c.ioctl2);
    uint8_t buf[8];
    EXPECT_EQ(read(fd, buf, 8), c.read_result);
    EXPECT_EQ(write(fd, "hi", 2), c.write_result);
    EXPECT_EQ(dev->written, std::string("hi", size_t(c.write_result))) << "what reached the driver";
    errno = 0;
    EXPECT_EQ(close(fd), c.close_errno ? -1 : 0);
    EXPECT_EQ(errno, c.close_errno);
    EXPECT_FALSE(b.owns(fd)) << "a failed close still releases the file";
  }
}

// A node that counts in 8-byte records, as panelio does: a read of n
// writes n records and returns n.
class Records : public vboard::Device {
 public:
  struct F : vboard::File {
    ssize_t read(void* buf, size_t n) override {
      for (size_t i = 0; i < 8 * n; ++i) static_cast<uint8_t*>(buf)[i] = uint8_t(0x40 + i);
      return ssize_t(n);
    }
  };
  std::unique_ptr<vboard::File> open(int, int*) override { return std::make_unique<F>(); }
};

// A short read keeps the driver's unit: one record of the two asked for
// reaches the caller whole (and the board writes nowhere but the caller's
// buffer, which the sanitizers watch).
TEST_F(BoardTest, ShortReadOfANodeThatCountsRecords) {
  board.add("/dev/records", std::make_shared<Records>());
  ASSERT_TRUE(board.faults().parse("short=/dev/records:1"));
  int fd = open("/dev/records", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[16] = {};
  EXPECT_EQ(read(fd, buf, 2), 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0x40 + i) << i;
  EXPECT_EQ(board.trace().back().result, 1);
  close(fd);
}

// The trace shows what a close really returned.
TEST_F(BoardTest, FailedCloseIsTracedAsFailed) {
  int fd = open("/dev/counter", O_RDWR);
  ASSERT_GE(fd, 0);
  // The descriptor goes away behind the board's back.
  ASSERT_EQ(syscall(SYS_close, fd), 0);
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(vboard::format(board.trace().back()), "/dev/counter close = " + std::to_string(-EBADF));
  EXPECT_FALSE(board.owns(fd));
}

TEST_F(BoardTest, TerminalFlushOfANodeThatIsNoTerminal) {
  int fd = open("/dev/counter", O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(tcflush(fd, TCIFLUSH), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(board.trace().back().op, "tcflush");
  EXPECT_EQ(board.trace().back().request, unsigned(TCIFLUSH));
  close(fd);
}

TEST_F(BoardTest, MalformedFaultListsAreRefused) {
  for (const char* bad : {"missing", "ioctl=/dev/x", "ioctl=/dev/x:zz", "short=/dev/x", "shortwrite=/dev/x", "bogus=/dev/x", "mmap="}) {
    vboard::Faults f;
    EXPECT_FALSE(f.parse(bad)) << bad;
  }
}

TEST_F(BoardTest, MapOfANodeWithoutMemoryFails) {
  int fd = open("/dev/counter", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  close(fd);
}

TEST_F(BoardTest, DiskLivesInTheSandbox) {
  // Without a sandbox the disk is absent rather than the host's.
  EXPECT_EQ(fopen("/mnt/hd/x", "wb"), nullptr);
  board.set_sandbox(dir + "/hd");
  EXPECT_NE(access("/mnt/hd/system", F_OK), 0);
  EXPECT_EQ(system("mkdir /mnt/hd/system"), 0);
  EXPECT_EQ(system("sync"), 0);
  EXPECT_EQ(access("/mnt/hd/system", F_OK), 0);
  FILE* f = fopen("/mnt/hd/system/a.tmp", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  std::fclose(f);
  EXPECT_EQ(rename("/mnt/hd/system/a.tmp", "/mnt/hd/system/a"), 0);
  struct stat st {};
  EXPECT_EQ(stat((dir + "/hd/system/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(unlink("/mnt/hd/system/a"), 0);
  // A path that only starts like the disk is not on it.
  EXPECT_EQ(board.map_path("/mnt/hdx"), "/mnt/hdx");
  EXPECT_EQ(board.commands(), (std::vector<std::string>{"mkdir /mnt/hd/system", "sync"}));
}

TEST_F(BoardTest, PowerCommandsAreRecordedNotRun) {
  EXPECT_EQ(system("shutdown -hr now"), 0);
  EXPECT_EQ(board.commands().back(), "shutdown -hr now");
}

TEST(RequestLayout, MatchesTheDeviceEncoding) {
  // Values the device's drivers expect, as its MIPS kernel encodes them.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'f', 14, 2), 0x4002660Eul);
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'd', 0, 4), 0x40046400ul);
  EXPECT_EQ(vboard::ioc::dir(0x4002660Eul), vboard::ioc::kRead);
  EXPECT_EQ(vboard::ioc::size(0x4002660Eul), 2ul);
#if defined(__mips__)
  // Built for the device: its compiler's own encoding must agree.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'f', 14, 2), (unsigned long)_IOR('f', 14, int16_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'd', 0, 4), (unsigned long)_IOR('d', 0, uint32_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kWrite, 'M', 1, 4), (unsigned long)_IOW('M', 1, uint32_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kNone, 'M', 2, 0), (unsigned long)_IO('M', 2));
#endif
}

// ---- The clock ---------------------------------------------------------

constexpr int64_t kNs = 1000000000;

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * kNs + t.tv_nsec; }

using Sleeps = std::vector<std::pair<int64_t, int64_t>>;

Sleeps sleeps_of(const vboard::Clock& c) {
  Sleeps out;
  for (const vboard::Clock::Sleep& s : c.sleeps()) out.emplace_back(s.at_ns, s.ns);
  return out;
}

// Every time call of the code under test reads the virtual clock, and
// every sleep moves it on at once by exactly what was asked, recorded.
TEST_F(BoardTest, VirtualClockAnswersEveryTimeCall) {
  vboard::Clock& clock = board.clock();
  ASSERT_EQ(clock.mode(), vboard::Clock::Mode::kVirtual);
  const struct {
    const char* name;
    int64_t ns;
    void (*sleep)();
  } sleeps[] = {
      {"nanosleep", 1500000, [] {
         const timespec t{0, 1500000};
         EXPECT_EQ(nanosleep(&t, nullptr), 0);
       }},
      {"clock_nanosleep", 2 * kNs + 7, [] {
         const timespec t{2, 7};
         EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr), 0);
       }},
      // Absolute, to 10 ms past the next whole second of the monotonic clock.
      {"clock_nanosleep absolute", 0, [] {
         timespec t;
         clock_gettime(CLOCK_MONOTONIC, &t);
         t.tv_sec += 1;
         t.tv_nsec = 10000000;
         EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr), 0);
       }},
      {"usleep", 250000000, [] { EXPECT_EQ(usleep(250000), 0); }},
      {"sleep", 3 * kNs, [] { EXPECT_EQ(sleep(3), 0u); }},
  };
  Sleeps want;
  for (const auto& s : sleeps) {
    SCOPED_TRACE(s.name);
    const int64_t before = clock.now();
    timespec mono, wall;
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &wall), 0);
    EXPECT_EQ(ns_of(mono), vboard::Clock::kBootNs + before);
    EXPECT_EQ(ns_of(wall), vboard::Clock::kEpochNs + before);
    timeval tv;
    ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(int64_t(tv.tv_sec) * kNs + tv.tv_usec * 1000, (vboard::Clock::kEpochNs + before) / 1000 * 1000);
    time_t t2 = 0;
    EXPECT_EQ(time(&t2), time_t((vboard::Clock::kEpochNs + before) / kNs));
    EXPECT_EQ(t2, time(nullptr));
    s.sleep();
    const int64_t ns = s.ns ? s.ns : (ns_of(mono) / kNs + 1) * kNs + 10000000 - ns_of(mono);
    EXPECT_EQ(clock.now(), before + ns);
    want.emplace_back(before, ns);
  }
  EXPECT_EQ(sleeps_of(clock), want);
}

// A model that listens sees the clock already moved.
TEST_F(BoardTest, ListenersCatchUpAfterEveryMove) {
  std::vector<int64_t> seen;
  const int id = board.clock().listen([&] { seen.push_back(board.clock().now()); });
  usleep(1000);
  board.clock().pass(500);
  board.clock().unlisten(id);
  usleep(1000);
  EXPECT_EQ(seen, (std::vector<int64_t>{1000000, 1000500}));
  // Time that passes is no sleep of the code under test.
  EXPECT_EQ(sleeps_of(board.clock()), (Sleeps{{0, 1000000}, {1000500, 1000000}}));
}

// Only the thread that installed the board is the code under test: another
// thread (the test framework's, a sanitizer's, a model's) keeps the host's
// time, and neither its sleeps nor its readings touch the board's clock.
// Nor do calls made with no board installed.
TEST_F(BoardTest, OtherThreadsAndUninstalledBoardsKeepTheHostsTime) {
  timespec host_wall;
  std::thread([&] {
    clock_gettime(CLOCK_REALTIME, &host_wall);
    // The length of a sleep on the monotonic clock, which no time setting
    // on the host can move.
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(usleep(1000), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(ns_of(after) - ns_of(before), 1000000);
  }).join();
  EXPECT_NE(ns_of(host_wall) / kNs, vboard::Clock::kEpochNs / kNs);
  vboard::Board other;
  {
    vboard::Install in(other);
    EXPECT_EQ(usleep(2000), 0);
  }
  EXPECT_EQ(usleep(1000), 0);
  EXPECT_EQ(other.clock().now(), 2000000);
  EXPECT_EQ(board.clock().now(), 1000000);
  EXPECT_EQ(sleeps_of(board.clock()), (Sleeps{{0, 1000000}}));
}

// Clocks the board does not keep (processor time) go to the host.
TEST_F(BoardTest, ProcessorTimeIsTheHosts) {
  timespec cpu;
  ASSERT_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu), 0);
  EXPECT_GT(ns_of(cpu), 0);
  EXPECT_FALSE(board.clock().get(CLOCK_PROCESS_CPUTIME_ID, &cpu));
}

// Real time follows the host's monotonic clock: a reading lies between two
// of the host's, a sleep lasts at least what was asked (the host may make
// it longer, never shorter), and nothing is recorded.
TEST(RealTimeClock, FollowsTheHost) {
  vboard::Board board(vboard::Clock::Mode::kRealTime);
  vboard::Install install(board);
  timespec a, b, c;
  ASSERT_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &a), 0);
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &b), 0);
  const int64_t start = board.clock().now();
  EXPECT_EQ(usleep(2000), 0);
  ASSERT_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &c), 0);
  EXPECT_LE(ns_of(a), ns_of(b));
  EXPECT_GE(ns_of(c) - ns_of(b), 2000000);
  EXPECT_GE(board.clock().now() - start, 2000000);
  EXPECT_TRUE(board.clock().sleeps().empty());
}

}  // namespace
