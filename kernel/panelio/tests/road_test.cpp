// The road of a key press and of a command, through the C library: the
// process opens /dev/panelio like any application, the board's kernel runs
// the module's scan as its clock moves.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vboard/machine.h"

namespace {

struct Rec {
  uint16_t type, code;
  bool operator==(const Rec& o) const { return type == o.type && code == o.code; }
};
std::ostream& operator<<(std::ostream& os, const Rec& r) { return os << '{' << r.type << ", " << r.code << '}'; }

class Road : public testing::Test {
 protected:
  // Up to max records, as an application's read(fd, buf, max) gets them.
  std::vector<Rec> take(int fd, size_t max = 16) {
    std::vector<uint8_t> buf(max * 8);
    ssize_t n = read(fd, buf.data(), max);
    EXPECT_GE(n, 0);
    std::vector<Rec> out;
    for (ssize_t i = 0; i < n; ++i) {
      const uint8_t* b = &buf[size_t(i) * 8];
      out.push_back({uint16_t(b[0] | b[1] << 8), uint16_t(b[2] | b[3] << 8)});
    }
    return out;
  }

  vboard::Machine sb{vboard::Options{}};
  vboard::Install install{sb};
};

TEST_F(Road, KeyPressReachesAReaderWithinOneScan) {
  int fd = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(take(fd), std::vector<Rec>{}) << "a read never blocks";
  sb.soc.press(vboard::key::kEnter);
  sb.kernel.time().advance(10);
  EXPECT_EQ(take(fd), (std::vector<Rec>{{1, vboard::key::kEnter}}));
  sb.kernel.time().advance(10);
  sb.soc.release(vboard::key::kEnter);
  sb.kernel.time().advance(10);
  EXPECT_EQ(take(fd), (std::vector<Rec>{{2, vboard::key::kEnter}, {3, vboard::key::kEnter}}));
  EXPECT_EQ(close(fd), 0);
}

TEST_F(Road, ReaderKeepsItsQueueWhileToolsOpenAndClose) {
  int reader = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  sb.soc.press(vboard::key::kUp);
  sb.kernel.time().advance(10);
  // What hostpoweron does, as another process would, between two scans.
  int tool = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(tool, 0);
  const uint8_t on = 0x88;
  EXPECT_EQ(write(tool, &on, 1), 1);
  EXPECT_EQ(close(tool), 0);
  EXPECT_TRUE(sb.soc.host_power());
  sb.kernel.time().advance(10);
  EXPECT_EQ(take(reader), (std::vector<Rec>{{1, vboard::key::kUp}, {2, vboard::key::kUp}}));
  EXPECT_EQ(close(reader), 0);
}

TEST_F(Road, CommandByteDrivesTheLines) {
  int fd = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const uint8_t cmds[] = {0x88, 0x11, 0x80};
  EXPECT_EQ(write(fd, &cmds[0], 1), 1);
  EXPECT_TRUE(sb.soc.host_power());
  EXPECT_EQ(write(fd, &cmds[1], 1), 1);
  EXPECT_TRUE(sb.soc.led(0));
  EXPECT_EQ(write(fd, &cmds[2], 1), 1);
  EXPECT_FALSE(sb.soc.host_power());
  EXPECT_TRUE(sb.soc.led(0));
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
