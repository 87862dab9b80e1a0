// The board's own behaviour: routing through the interposer, faults, the
// trace, the sandboxed disk and the shell.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "vboard/board.h"

namespace {

// A node that answers reads with a counter and remembers what was written.
class Counter : public vboard::Device {
 public:
  // Each open file refers back to the one Counter, so all descriptors share its count and its
  // written text. The device must outlive its files.
  struct F : vboard::File {
    explicit F(Counter& c) : c(c) {}
    ssize_t read(void* buf, size_t n) override {
      // The count runs on across reads and is cut to a byte, so it repeats after 255.
      for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = uint8_t(c.next++);
      return ssize_t(n);
    }
    ssize_t write(const void* buf, size_t n) override {
      c.written.append(static_cast<const char*>(buf), n);
      return ssize_t(n);
    }
    long ioctl(unsigned long req, void* arg) override {
      // Errors are returned as a negated errno value, in the manner of a kernel driver.
      if (req != kGet) return -ENOTTY;
      // These four bytes are 42 in little-endian order, the value the test expects in its word.
      std::memcpy(arg, "\x2a\0\0\0", 4);
      return 0;
    }
    Counter& c;
  };
  // Read direction gives 0x40000000, size 4 gives 0x00040000, 'c' is 0x63 and the number is 1:
  // together 0x40046301, the request spelled out in the trace and fault strings below.
  static constexpr unsigned long kGet = vboard::ioc::make(vboard::ioc::kRead, 'c', 1, 4);
  std::unique_ptr<vboard::File> open(int, int*) override { return std::make_unique<F>(*this); }
  int next = 0;
  std::string written;
};

// Gives each test a board with one counter node and an empty temporary directory. The member order
// matters: install is built from board, so it must be declared after it, and it is destroyed
// before it.
class BoardTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vboard-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    board.add("/dev/counter", counter);
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // The fixture keeps its own share of the device so that tests can look at what was written after
  // the files are closed.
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
  // The count starts at 0, so the third byte is 2.
  EXPECT_EQ(buf[2], 2);
  EXPECT_EQ(write(b, "hi", 2), 2);
  uint32_t word = 0;
  EXPECT_EQ(ioctl(a, Counter::kGet, &word), 0);
  EXPECT_EQ(word, 42u);
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(close(b), 0);
  // The text went in through b, while the reads used a: both reach the same device.
  EXPECT_EQ(counter->written, "hi");

  std::vector<std::string> lines;
  for (const auto& e : board.trace()) lines.push_back(vboard::format(e));
  char flags[32];
  // The numeric value of O_NONBLOCK differs between platforms, so the expected text is built from
  // the constants.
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
  // The fcntl call above leaves no entry, and both closes are listed even though they look the
  // same.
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
  // The failed open of the unknown node leaves no entry either.
  EXPECT_TRUE(board.trace().empty()) << "only device operations are traced";
}

TEST_F(BoardTest, Faults) {
  // A fault string is a kind, a node and, for some kinds, arguments after colons. ioctl takes the
  // request and optionally which use of it fails: with :2 the first succeeds and the second fails,
  // without it both fail. short and shortwrite take the number of bytes let through, so an 8-byte
  // read under short 5 returns 5.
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
    // This Install takes over from the fixture's for one pass of the loop. Being declared after b
    // and dev, it is gone before they are destroyed.
    vboard::Install in(b);
    int fd = open("/dev/counter", O_RDWR);
    if (c.open_result_errno) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.open_result_errno);
      // A missing node must be hidden from access as well as from open.
      EXPECT_NE(access("/dev/counter", F_OK), 0);
      continue;
    }
    ASSERT_GE(fd, 0);
    uint32_t w = 0;
    // Successful calls do not reset errno, so it is cleared here to make the comparison with 0
    // meaningful.
    errno = 0;
    EXPECT_EQ(ioctl(fd, Counter::kGet, &w), c.ioctl1);
    // An injected failure shows up as EIO, which tells it apart from the ENOTTY the device itself
    // gives for an unknown request.
    EXPECT_EQ(errno, c.ioctl1 < 0 ? EIO : 0);
    EXPECT_EQ(ioctl(fd, Counter::kGet, &w), c.ioctl2);
    uint8_t buf[8];
    EXPECT_EQ(read(fd, buf, 8), c.read_result);
    EXPECT_EQ(write(fd, "hi", 2), c.write_result);
    // Takes the first write_result characters: "h" for 1, nothing for 0. A shortened write must
    // reach the device shortened, not merely be reported so.
    EXPECT_EQ(dev->written, std::string("hi", size_t(c.write_result))) << "what reached the driver";
    errno = 0;
    EXPECT_EQ(close(fd), c.close_errno ? -1 : 0);
    EXPECT_EQ(errno, c.close_errno);
    EXPECT_FALSE(b.owns(fd)) << "a failed close still releases the file";
  }
}

TEST_F(BoardTest, MalformedFaultListsAreRefused) {
  // In turn: no node part, no request, a request that is not a number, no byte count for reads and
  // for writes, an unknown kind, and an empty node.
  for (const char* bad : {"missing", "ioctl=/dev/x", "ioctl=/dev/x:zz", "short=/dev/x", "shortwrite=/dev/x", "bogus=/dev/x", "mmap="}) {
    vboard::Faults f;
    EXPECT_FALSE(f.parse(bad)) << bad;
  }
}

TEST_F(BoardTest, MapOfANodeWithoutMemoryFails) {
  int fd = open("/dev/counter", O_RDWR);
  ASSERT_GE(fd, 0);
  // Counter does not implement mapping, so the failure comes from the default behaviour and not
  // from an injected fault.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  close(fd);
}

TEST_F(BoardTest, DiskLivesInTheSandbox) {
  // Without a sandbox the disk is absent rather than the host's.
  EXPECT_EQ(fopen("/mnt/hd/x", "wb"), nullptr);
  // The test never creates this directory itself; the board has to have it in place by the time
  // mkdir runs.
  board.set_sandbox(dir + "/hd");
  EXPECT_NE(access("/mnt/hd/system", F_OK), 0);
  // The shell command names the device path, yet its effect has to show up inside the sandbox, as
  // the access check after it confirms.
  EXPECT_EQ(system("mkdir /mnt/hd/system"), 0);
  EXPECT_EQ(system("sync"), 0);
  EXPECT_EQ(access("/mnt/hd/system", F_OK), 0);
  FILE* f = fopen("/mnt/hd/system/a.tmp", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  std::fclose(f);
  // Both the old and the new name have to be mapped, or the file would leave the sandbox or not be
  // found.
  EXPECT_EQ(rename("/mnt/hd/system/a.tmp", "/mnt/hd/system/a"), 0);
  struct stat st {};
  // Looks at the host path directly: /mnt/hd is replaced by the sandbox directory and the rest of
  // the path is kept.
  EXPECT_EQ(stat((dir + "/hd/system/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(unlink("/mnt/hd/system/a"), 0);
  // A path that only starts like the disk is not on it.
  EXPECT_EQ(board.map_path("/mnt/hdx"), "/mnt/hdx");
  // Only commands given to system() are listed, in order; the file calls in between are not.
  EXPECT_EQ(board.commands(), (std::vector<std::string>{"mkdir /mnt/hd/system", "sync"}));
}

TEST_F(BoardTest, PowerCommandsAreRecordedNotRun) {
  // The caller is told the command succeeded, although nothing was shut down.
  EXPECT_EQ(system("shutdown -hr now"), 0);
  EXPECT_EQ(board.commands().back(), "shutdown -hr now");
}

TEST(RequestLayout, MatchesTheDeviceEncoding) {
  // Values the device's drivers expect, as its MIPS kernel encodes them.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'f', 14, 2), 0x4002660Eul);
  // 'd' is 0x64 and the size 4 sits in the upper half, which gives 0x40046400. MIPS marks a read
  // with 0x40000000 where x86 uses 0x80000000, so a host's own macros would give other numbers.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'd', 0, 4), 0x40046400ul);
  EXPECT_EQ(vboard::ioc::dir(0x4002660Eul), vboard::ioc::kRead);
  // dir and size take apart what make puts together: here size 2, letter 0x66 and number 14.
  EXPECT_EQ(vboard::ioc::size(0x4002660Eul), 2ul);
#if defined(__mips__)
  // Built for the device: its compiler's own encoding must agree.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'f', 14, 2), (unsigned long)_IOR('f', 14, int16_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kRead, 'd', 0, 4), (unsigned long)_IOR('d', 0, uint32_t));
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kWrite, 'M', 1, 4), (unsigned long)_IOW('M', 1, uint32_t));
  // On MIPS the direction for no data is a set bit and not zero, so this request is 0x20004D02.
  EXPECT_EQ(vboard::ioc::make(vboard::ioc::kNone, 'M', 2, 0), (unsigned long)_IO('M', 2));
#endif
}

}  // namespace
