// The interposer in front of an installed machine: routing to the node
// table, faults, the record of events, the sandboxed disk, the shell and
// the clock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vboard/machine.h"
#include "vboard/nanoseconds.h"

namespace {

using vboard::FaultHit;
using vboard::kNsPerSecond;
using vboard::NodeOp;
using vboard::ns_of;
using vboard::Op;
namespace op = vboard::op;

const std::string kCounter = "/dev/counter";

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
    vboard::RequestTable requests() const override {
      static constexpr vboard::RequestRow kRows[] = {
          {kGet, 4, vboard::ioc::kRead, [](vboard::File& f, vboard::Request req, void* arg) -> long {
             static_cast<F&>(f).c.requests.push_back(req);
             std::memcpy(arg, "\x2a\0\0\0", 4);
             return 0;
           }}};
      return vboard::table_of(kRows);
    }
    Counter& c;
  };
  static constexpr vboard::Request kGet = vboard::ioc::make(vboard::ioc::kRead, 'c', 1, 4);
  std::unique_ptr<vboard::File> open(int, int*) override { return std::make_unique<F>(*this); }
  int next = 0;
  std::string written;
  std::vector<vboard::Request> requests;  // as the model saw them
};

const std::vector<uint8_t> kGetAnswer = {0x2a, 0, 0, 0};

// Failure messages through the one printer.
std::string printed(const std::vector<FaultHit>& hits) {
  std::string out;
  for (const FaultHit& h : hits) out += "\n  " + vboard::format(vboard::What{h});
  return out;
}

// A machine without the key-scanner module: these tests are about the
// node table and the clock, and never reach the kernel.
vboard::Options without_kernel_modules() {
  vboard::Options o;
  o.panelio = false;
  return o;
}

class InterposeTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vboard-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    machine.nodes.add(kCounter, counter);
  }
  // Not by system(), which the installed machine would only record.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  vboard::Machine machine{without_kernel_modules()};
  vboard::Install install{machine};
  std::string dir;
};

TEST_F(InterposeTest, DeviceGetsRealDistinctDescriptorsAndIsLogged) {
  int a = open(kCounter.c_str(), O_RDWR | O_NONBLOCK);
  int b = open(kCounter.c_str(), O_RDONLY);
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

  const std::vector<NodeOp> want = {
      op::open(kCounter, O_RDWR | O_NONBLOCK, a),
      op::open(kCounter, O_RDONLY, b),
      op::read(kCounter, 3, 3, {0, 1, 2}),
      op::write(kCounter, 2, 2, {'h', 'i'}),
      op::ioctl(kCounter, 0x40046301, 0, kGetAnswer),
      op::close(kCounter),
      op::close(kCounter),
  };
  EXPECT_EQ(vboard::ops(machine.log), want);
}

// A request is 32 bits on the device. A 64-bit host's ioctl() passes an
// unsigned long whose high bits may be set (sign extension of a request
// built in an int); the model, the fault table and the record all see the
// device's value.
TEST_F(InterposeTest, RequestsReachTheModelAsTheDevicesThirtyTwoBits) {
  if constexpr (sizeof(unsigned long) == 8) {
    const unsigned long host_request = 0xffffffff40046301UL;
    ASSERT_EQ(Counter::kGet, 0x40046301u);
    int fd = open(kCounter.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t word = 0;
    EXPECT_EQ(ioctl(fd, host_request, &word), 0);
    EXPECT_EQ(word, 42u);
    machine.nodes.inject(vboard::Fault::ioctl(kCounter, Counter::kGet));
    errno = 0;
    EXPECT_EQ(ioctl(fd, host_request, &word), -1) << "the fault is on the device's request";
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_EQ(counter->requests, (std::vector<vboard::Request>{Counter::kGet}));
    const std::vector<NodeOp> ioctls = {op::ioctl(kCounter, Counter::kGet, 0, kGetAnswer),
                                        op::ioctl(kCounter, Counter::kGet, -EIO, kGetAnswer)};
    std::vector<NodeOp> got;
    for (const NodeOp& o : vboard::ops(machine.log, kCounter))
      if (o.op == Op::kIoctl) got.push_back(o);
    EXPECT_EQ(got, ioctls);
  } else {
    GTEST_SKIP() << "an unsigned long is the device's 32 bits on this host";
  }
}

TEST_F(InterposeTest, UnknownNodeIsMissingAndOtherFilesPassThrough) {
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
  EXPECT_EQ(machine.log.size(), 0u) << "only device operations are logged";
}

// Each fault list on a fresh machine: what the code under test gets, what
// reaches the driver, and a FaultHit for every use the fault took effect on.
TEST_F(InterposeTest, Faults) {
  struct Case {
    const char* faults;
    int open_result_errno;  // 0: open succeeds
    long ioctl1, ioctl2;    // results of two ioctl uses
    ssize_t read_result;    // of an 8-byte read
    ssize_t write_result;   // of a 2-byte write
    int close_errno;
    std::vector<FaultHit> hits;
  };
  const FaultHit open_enoent{kCounter, Op::kOpen, ENOENT}, ioctl_eio{kCounter, Op::kIoctl, EIO};
  const Case cases[] = {
      // open, then access.
      {"missing=/dev/counter", ENOENT, 0, 0, 0, 0, 0, {open_enoent, open_enoent}},
      {"ioctl=/dev/counter:0x40046301", 0, -1, -1, 8, 2, 0, {ioctl_eio, ioctl_eio}},
      {"ioctl=/dev/counter:0x40046301:2", 0, 0, -1, 8, 2, 0, {ioctl_eio}},
      {"ioctl=/dev/counter:0x40046302", 0, 0, 0, 8, 2, 0, {}},
      {"short=/dev/counter:5", 0, 0, 0, 5, 2, 0, {{kCounter, Op::kRead, 0}}},
      {"shortwrite=/dev/counter:1", 0, 0, 0, 8, 1, 0, {{kCounter, Op::kWrite, 0}}},
      {"shortwrite=/dev/counter:0", 0, 0, 0, 8, 0, 0, {{kCounter, Op::kWrite, 0}}},
      {"read=/dev/counter:11", 0, 0, 0, -1, 2, 0, {{kCounter, Op::kRead, EAGAIN}}},
      {"close=/dev/counter", 0, 0, 0, 8, 2, EIO, {{kCounter, Op::kClose, EIO}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    vboard::Machine m(without_kernel_modules());
    auto dev = std::make_shared<Counter>();
    m.nodes.add(kCounter, dev);
    ASSERT_TRUE(m.nodes.inject(c.faults));
    vboard::Install in(m);
    int fd = open(kCounter.c_str(), O_RDWR);
    if (c.open_result_errno) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.open_result_errno);
      EXPECT_NE(access(kCounter.c_str(), F_OK), 0);
    } else {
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
      EXPECT_FALSE(m.nodes.owns(fd)) << "a failed close still releases the file";
    }
    const std::vector<FaultHit> hits = m.log.all<FaultHit>();
    EXPECT_TRUE(hits == c.hits) << "fault hits:" << printed(hits) << "\nwanted:" << printed(c.hits);
  }
}

// A list with one bad item injects none of its good ones.
TEST_F(InterposeTest, MalformedFaultListInjectsNothing) {
  EXPECT_FALSE(machine.nodes.inject("missing=/dev/counter;bogus=/dev/counter"));
  int fd = open(kCounter.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(machine.log.all<FaultHit>().empty());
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
// reaches the caller whole, and the record shows that record, all of its
// bytes (the node table writes nowhere but the caller's buffer, which the
// sanitizers watch).
TEST_F(InterposeTest, ShortReadOfANodeThatCountsRecords) {
  machine.nodes.add("/dev/records", std::make_shared<Records>(), 8);
  ASSERT_TRUE(machine.nodes.inject("short=/dev/records:1"));
  int fd = open("/dev/records", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t buf[16] = {};
  EXPECT_EQ(read(fd, buf, 2), 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0x40 + i) << i;
  const NodeOp last = vboard::ops(machine.log).back();
  EXPECT_EQ(last.op, Op::kRead);
  EXPECT_EQ(last.arg, 2u);
  EXPECT_EQ(last.result, 1);
  EXPECT_EQ(last.bytes, (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}));
  close(fd);
}

// The record shows what a close really returned.
TEST_F(InterposeTest, FailedCloseIsLoggedAsFailed) {
  int fd = open(kCounter.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The descriptor goes away behind the node table's back.
  ASSERT_EQ(syscall(SYS_close, fd), 0);
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(vboard::ops(machine.log).back(), op::close(kCounter, -EBADF));
  EXPECT_FALSE(machine.nodes.owns(fd));
}

TEST_F(InterposeTest, TerminalFlushOfANodeThatIsNoTerminal) {
  int fd = open(kCounter.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(tcflush(fd, TCIFLUSH), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(vboard::ops(machine.log).back(), (NodeOp{kCounter, Op::kTcflush, 0, TCIFLUSH, {}, -ENOTTY}));
  close(fd);
}

TEST_F(InterposeTest, MapOfANodeWithoutMemoryFails) {
  int fd = open(kCounter.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(vboard::ops(machine.log).back(), (NodeOp{kCounter, Op::kMmap, PROT_READ, 4096, {}, -ENODEV}));
  close(fd);
}

TEST_F(InterposeTest, DiskLivesInTheSandbox) {
  // Without a sandbox the disk is absent rather than the host's.
  EXPECT_EQ(fopen("/mnt/hd/x", "wb"), nullptr);
  machine.nodes.set_sandbox(dir + "/hd");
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
  EXPECT_EQ(machine.nodes.map_path("/mnt/hdx"), "/mnt/hdx");
  EXPECT_EQ(vboard::commands(machine.log), (std::vector<std::string>{"mkdir /mnt/hd/system", "sync"}));
}

// ---- The disk --------------------------------------------------------------

// errno of a call that failed, 0 for one that succeeded.
int err(int r) { return r < 0 ? errno : 0; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The disk in dir/hd, beside the host's files that a board program's bug
// must not reach: dir/victim and dir/victim-dir. Each case starts from a
// fresh pair, in dir as the working directory.
class DiskTest : public InterposeTest {
 protected:
  void SetUp() override {
    InterposeTest::SetUp();
    sandbox = dir + "/hd";
    machine.nodes.set_sandbox(sandbox);
    cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd, 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(cwd), 0);
    ::close(cwd);
    InterposeTest::TearDown();
  }

  void plant() {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
    std::filesystem::create_directories(sandbox + "/sub");
    std::filesystem::create_directories(dir + "/victim-dir");
    std::ofstream(dir + "/victim") << "precious";
    std::ofstream(sandbox + "/a") << "a";
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (sandbox + "/link-abs").c_str()), 0);
    ASSERT_EQ(symlink("../victim", (sandbox + "/link-up").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), (sandbox + "/link-dir").c_str()), 0);
  }

  // Beside the disk, everything as plant() left it.
  void expect_host_untouched() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hd", "victim", "victim-dir"}));
    EXPECT_EQ(contents(dir + "/victim"), "precious");
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/victim-dir"));
  }

  std::string sandbox;
  int cwd = -1;
};

// Every way out a program's bug could take through the disk fails, with
// EXDEV as openat2 has it (a link or ".." leading out, a rename between the
// disk and the host), and system()'s mkdir makes nothing off the disk.
TEST_F(DiskTest, NoWayOutOfTheSandbox) {
  // A call on a directory of the disk, by its descriptor.
  const auto on_sub = [](auto call) {
    const int dfd = open("/mnt/hd/sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    const int r = call(dfd);
    const int e = errno;
    close(dfd);
    errno = e;
    return r;
  };
  const auto file = [](FILE* f) {
    if (!f) return -1;
    std::fclose(f);
    return 0;
  };
  const std::string victim = dir + "/victim";
  const struct {
    const char* name;
    std::function<int()> call;
    int want;  // errno; for system() its status
  } cases[] = {
      {"open through ..", [] { return open("/mnt/hd/../victim", O_WRONLY | O_TRUNC); }, EXDEV},
      {"fopen through ..", [&] { return file(fopen("/mnt/hd/sub/../../victim", "w")); }, EXDEV},
      {"fopen of an absolute link", [&] { return file(fopen("/mnt/hd/link-abs", "w")); }, EXDEV},
      {"open of a relative link", [] { return open("/mnt/hd/link-up", O_WRONLY | O_TRUNC); }, EXDEV},
      {"fopen through a linked directory", [&] { return file(fopen("/mnt/hd/link-dir/victim", "w")); }, EXDEV},
      {"openat on a disk directory",
       [&] { return on_sub([](int d) { return openat(d, "../../victim", O_WRONLY | O_TRUNC); }); }, EXDEV},
      {"unlinkat on a disk directory", [&] { return on_sub([](int d) { return unlinkat(d, "../../victim", 0); }); },
       EXDEV},
      {"renameat on a disk directory",
       [&] { return on_sub([](int d) { return renameat(d, "../a", d, "../../victim"); }); }, EXDEV},
      {"mkdirat on a disk directory", [&] { return on_sub([](int d) { return mkdirat(d, "../../made", 0777); }); },
       EXDEV},
      {"rename over ..", [] { return rename("/mnt/hd/a", "/mnt/hd/../victim"); }, EXDEV},
      {"rename off the disk", [&] { return rename("/mnt/hd/a", victim.c_str()); }, EXDEV},
      {"rename onto the disk", [&] { return rename(victim.c_str(), "/mnt/hd/b"); }, EXDEV},
      {"unlink through ..", [] { return unlink("/mnt/hd/../victim"); }, EXDEV},
      {"unlink through a linked directory", [] { return unlink("/mnt/hd/link-dir/victim"); }, EXDEV},
      {"remove through ..", [] { return remove("/mnt/hd/../victim"); }, EXDEV},
      {"rmdir through ..", [] { return rmdir("/mnt/hd/../victim-dir"); }, EXDEV},
      {"mkdir through ..", [] { return mkdir("/mnt/hd/../made", 0777); }, EXDEV},
      {"mkdir through a linked directory", [] { return mkdir("/mnt/hd/link-dir/made", 0777); }, EXDEV},
      {"chdir into the disk, then ..",
       [] { return chdir("/mnt/hd/sub") == 0 ? unlink("../../victim") : -1; }, EXDEV},
      {"stat of an absolute link", [] {
         struct stat st;
         return stat("/mnt/hd/link-abs", &st);
       }, EXDEV},
      {"access through ..", [] { return access("/mnt/hd/../victim", F_OK); }, EXDEV},
      {"chdir through ..", [] { return chdir("/mnt/hd/.."); }, EXDEV},
      {"system mkdir elsewhere", [&] { return system(("mkdir " + dir + "/made").c_str()); }, 1 << 8},
      {"system mkdir through ..", [] { return system("mkdir /mnt/hd/../made"); }, 1 << 8},
      {"system mkdir of a relative path", [] { return system("mkdir made"); }, 1 << 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant();
    errno = 0;
    const int r = c.call();
    EXPECT_EQ(c.want == EXDEV ? err(r) : r, c.want);
    expect_host_untouched();
  }
}

// However /mnt/hd is spelled, it is the sandbox, never the host's /mnt.
TEST_F(DiskTest, EverySpellingOfTheDiskIsTheSandbox) {
  plant();
  struct stat disk {};
  ASSERT_EQ(::lstat(sandbox.c_str(), &disk), 0);
  for (const char* spelling : {"/mnt/hd", "//mnt/hd", "/mnt/./hd", "/mnt/hd/", "/mnt//hd", "/mnt/../mnt/hd"}) {
    SCOPED_TRACE(spelling);
    const std::string x = std::string(spelling) + "/x";
    struct stat st {};
    EXPECT_EQ(stat(spelling, &st), 0) << errno;
    EXPECT_EQ(st.st_ino, disk.st_ino);
    FILE* f = fopen(x.c_str(), "w");
    if (!f) {
      ADD_FAILURE() << "fopen: errno " << errno;
      continue;
    }
    std::fputs(spelling, f);
    std::fclose(f);
    EXPECT_EQ(contents(sandbox + "/x"), spelling);
    EXPECT_EQ(unlink(x.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(sandbox + "/x"));
  }
}

// What the programs on the board do with the disk works as on the device:
// touchcal's save (a temporary file beside the old one, renamed over it,
// all by the directory's descriptor), and each call a program may make on
// it, relative paths after a chdir into it included.
TEST_F(DiskTest, ProgramsUseTheDiskAsOnTheDevice) {
  plant();
  ASSERT_EQ(access("/mnt/hd/system", F_OK), -1);
  ASSERT_EQ(system("mkdir /mnt/hd/system"), 0);
  const int dfd = open("/mnt/hd/system", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  struct stat st {};
  EXPECT_EQ(err(fstatat(dfd, "cali.dat", &st, AT_SYMLINK_NOFOLLOW)), ENOENT);
  const int fd = openat(dfd, "cali.dat.1.0", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "0123456789abcdefghijklmn", 24), 24);
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(renameat(dfd, "cali.dat.1.0", dfd, "cali.dat"), 0);
  EXPECT_EQ(fstatat(dfd, "cali.dat", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 24);
  EXPECT_EQ(fsync(dfd), 0);
  EXPECT_EQ(close(dfd), 0);
  EXPECT_EQ(contents(sandbox + "/system/cali.dat"), "0123456789abcdefghijklmn");

  // Looking at it.
  EXPECT_EQ(stat("/mnt/hd/system/cali.dat", &st), 0);
  EXPECT_EQ(st.st_size, 24);
  ASSERT_EQ(symlink("cali.dat", (sandbox + "/system/alias").c_str()), 0);
  EXPECT_EQ(lstat("/mnt/hd/system/alias", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fstatat(AT_FDCWD, "/mnt/hd/system/alias", &st, 0), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  struct statx sx {};
  EXPECT_EQ(statx(AT_FDCWD, "/mnt/hd/system/alias", 0, STATX_SIZE, &sx), 0);
  EXPECT_EQ(sx.stx_size, 24u);
  EXPECT_EQ(access("/mnt/hd/system/alias", R_OK | W_OK), 0);
  DIR* d = opendir("/mnt/hd/system");
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  // The 64-bit entry: on a 32-bit program under qemu-user, readdir cannot
  // hold an ext4 directory's 64-bit offsets (EOVERFLOW).
  while (dirent64* e = readdir64(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "cali.dat"}));

  // Relative paths from a working directory on the disk, ".." within it.
  ASSERT_EQ(chdir("/mnt/hd/system"), 0);
  FILE* f = fopen("alias", "rb");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(stat("../system/cali.dat", &st), 0);
  EXPECT_EQ(mkdir("../old", 0777), 0);
  EXPECT_EQ(rename("cali.dat", "../old/cali.dat"), 0);
  ASSERT_EQ(chdir("/mnt/hd"), 0);
  EXPECT_EQ(unlink("system/alias"), 0);
  EXPECT_EQ(rmdir("system"), 0);
  EXPECT_EQ(remove("old/cali.dat"), 0);
  EXPECT_EQ(remove("/mnt/hd/old"), 0);
  EXPECT_EQ(rmdir("/mnt/hd/sub"), 0);
  EXPECT_EQ(unlink("/mnt/hd/a"), 0);
  EXPECT_EQ(unlink("link-abs"), 0);
  EXPECT_EQ(unlink("link-up"), 0);
  EXPECT_EQ(unlink("link-dir"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox));
  expect_host_untouched();
}

TEST_F(InterposeTest, PowerCommandsAreRecordedNotRun) {
  EXPECT_EQ(system("shutdown -hr now"), 0);
  const vboard::Command want{"shutdown -hr now", 0};
  const std::vector<vboard::Command> got = machine.log.all<vboard::Command>();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back() == want) << vboard::format(vboard::What{got.back()});
}

TEST(RequestLayout, MatchesTheDeviceEncoding) {
  // Values the device's drivers expect, as its MIPS kernel encodes them.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'f', 14, 2), 0x4002660Eu);
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'd', 0, 4), 0x40046400u);
  EXPECT_EQ(vboard::ioc::dir(0x4002660Eu), vboard::ioc::kRead);
  EXPECT_EQ(vboard::ioc::size(0x4002660Eu), 2u);
#if defined(__mips__)
  // Built for the device: its compiler's own encoding must agree.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'f', 14, 2), (unsigned long)_IOR('f', 14, int16_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'd', 0, 4), (unsigned long)_IOR('d', 0, uint32_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kWrite, 'M', 1, 4), (unsigned long)_IOW('M', 1, uint32_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kNone, 'M', 2, 0), (unsigned long)_IO('M', 2));
#endif
}

// ---- The clock ---------------------------------------------------------

using Sleeps = std::vector<std::pair<int64_t, int64_t>>;  // when, how long

Sleeps sleeps_of(const vboard::EventLog& log) {
  Sleeps out;
  for (const auto& s : log.stamped<vboard::Sleep>()) out.emplace_back(s.at_ns, s.what.ns);
  return out;
}

// Every time call of the code under test reads the virtual clock, and
// every sleep moves it on at once by exactly what was asked, logged.
TEST_F(InterposeTest, VirtualClockAnswersEveryTimeCall) {
  vboard::Clock& clock = machine.clock;
  ASSERT_EQ(clock.mode(), vboard::Clock::Mode::kVirtual);
  constexpr int64_t kNs = kNsPerSecond;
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
  EXPECT_EQ(sleeps_of(machine.log), want);
}

// In the device's timing a sleep ends on a tick: a relative one as the
// kernel's nanosleep ends it, an absolute one a tick after the first tick
// at or past its target. Both asked for 10 ms from 5 ms past a tick.
TEST_F(InterposeTest, DeviceTimingEndsRelativeAndAbsoluteSleepsAsTheKernelDoes) {
  vboard::Clock& clock = machine.clock;
  clock.set_timing(vboard::Clock::Timing::kDevice);
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    const int64_t tick = (clock.now() / vboard::Clock::kTickNs + 1) * vboard::Clock::kTickNs;
    clock.pass(tick + 5000000 - clock.now());
    timespec t{0, 10000000};
    if (absolute) {
      timespec now;
      ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
      t = timespec{now.tv_sec, now.tv_nsec + 10000000};
      if (t.tv_nsec >= kNsPerSecond) {
        t.tv_sec += 1;
        t.tv_nsec -= kNsPerSecond;
      }
    }
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, absolute ? TIMER_ABSTIME : 0, &t, nullptr), 0);
    EXPECT_EQ(clock.now() - tick, absolute ? 30000000 : 20000000);
  }
}

// A model that waits on every move sees the clock already moved.
TEST_F(InterposeTest, ListenersCatchUpAfterEveryMove) {
  std::vector<int64_t> seen;
  vboard::Clock::Deadline listener(machine.clock, [&] {
    seen.push_back(machine.clock.now());
    listener.after_next_move();
  });
  listener.after_next_move();
  usleep(1000);
  machine.clock.pass(500);
  listener.clear();
  usleep(1000);
  EXPECT_EQ(seen, (std::vector<int64_t>{1000000, 1000500}));
  // Time that passes is no sleep of the code under test.
  EXPECT_EQ(sleeps_of(machine.log), (Sleeps{{0, 1000000}, {1000500, 1000000}}));
}

// Only the thread that installed the machine is the code under test:
// another thread (the test framework's, a sanitizer's, a model's) keeps the
// host's time, and neither its sleeps nor its readings touch the machine's
// clock. Nor do calls made with no machine installed.
TEST_F(InterposeTest, OtherThreadsAndUninstalledMachinesKeepTheHostsTime) {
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
  EXPECT_NE(ns_of(host_wall) / kNsPerSecond, vboard::Clock::kEpochNs / kNsPerSecond);
  vboard::Machine other(without_kernel_modules());
  {
    vboard::Install in(other);
    EXPECT_EQ(usleep(2000), 0);
  }
  EXPECT_EQ(usleep(1000), 0);
  EXPECT_EQ(other.clock.now(), 2000000);
  EXPECT_EQ(machine.clock.now(), 1000000);
  EXPECT_EQ(sleeps_of(machine.log), (Sleeps{{0, 1000000}}));
  EXPECT_EQ(sleeps_of(other.log), (Sleeps{{0, 2000000}}));
}

// Clocks the machine does not keep (processor time) go to the host.
TEST_F(InterposeTest, ProcessorTimeIsTheHosts) {
  timespec cpu;
  ASSERT_EQ(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu), 0);
  EXPECT_GT(ns_of(cpu), 0);
  EXPECT_FALSE(machine.clock.get(CLOCK_PROCESS_CPUTIME_ID, &cpu));
}

// Real time follows the host's monotonic clock: a reading lies between two
// of the host's, and a sleep lasts at least what was asked (the host may
// make it longer, never shorter). The sleep is logged at the length asked.
TEST(RealTimeClock, FollowsTheHost) {
  vboard::Options o = without_kernel_modules();
  o.clock = vboard::Clock::Mode::kRealTime;
  vboard::Machine machine(o);
  vboard::Install install(machine);
  timespec a, b, c;
  ASSERT_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &a), 0);
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &b), 0);
  const int64_t start = machine.clock.now();
  EXPECT_EQ(usleep(2000), 0);
  ASSERT_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &c), 0);
  EXPECT_LE(ns_of(a), ns_of(b));
  EXPECT_GE(ns_of(c) - ns_of(b), 2000000);
  EXPECT_GE(machine.clock.now() - start, 2000000);
  const auto sleeps = machine.log.stamped<vboard::Sleep>();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].what.ns, 2000000);
}

}  // namespace
