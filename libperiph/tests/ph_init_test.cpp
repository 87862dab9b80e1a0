// PH: the port settings PHClose puts back, when PHInit is called again on a
// port that is already open. The port is the board's pseudo-terminal, so
// the settings are the terminal's own.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <tuple>

#include "periph.h"
#include "vboard/machine.h"

namespace {

// A boot console's settings: nothing of it resembles the raw 9600 baud line
// the library applies, so a restore from the wrong copy shows.
termios console() {
  termios t{};
  t.c_iflag = ICRNL | IXON | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = B115200 | CS8 | CREAD | HUPCL;
  t.c_lflag = ICANON | ISIG | ECHO;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 3;
  return t;
}

// The fields the library sets, which the pseudo-terminal keeps as given.
auto fields(const termios& t) {
  return std::make_tuple(t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_cc[VMIN], t.c_cc[VTIME]);
}

class PhInitAgain : public testing::Test {
 protected:
  PhInitAgain() { reset(); }
  ~PhInitAgain() override { reset(); }
  static void reset() {
    ttyS1 = -1;
    std::memset(&oldio, 0, sizeof oldio);
  }

  vboard::Machine sb{vboard::Options{}};
  vboard::Install install{sb};
};

TEST_F(PhInitAgain, KeepsTheSettingsFoundFirstSoCloseRestoresThem) {
  sb.mcu->set_settings(console());
  ASSERT_EQ(PHInit(), 0);
  const int first = ttyS1;
  ASSERT_EQ(PHInit(), 0);
  // The descriptors as before: a new one, the first left open.
  EXPECT_NE(ttyS1, first);
  EXPECT_TRUE(sb.nodes.owns(first));
  EXPECT_EQ(sb.mcu->settings().c_cflag, tcflag_t(B9600 | CS8 | CREAD | CLOCAL)) << "raw again";
  EXPECT_EQ(fields(oldio), fields(console())) << "oldio after the second Init";
  ASSERT_EQ(PHInit(), 0);
  EXPECT_EQ(fields(oldio), fields(console())) << "oldio after a third Init";
  ASSERT_EQ(PHClose(), 0);
  EXPECT_EQ(fields(sb.mcu->settings()), fields(console())) << "the port after PHClose";
}

// Once closed, the port is the system's again: the next Init takes what it
// finds then.
TEST_F(PhInitAgain, AfterCloseTheNextInitFindsTheSettingsAnew) {
  sb.mcu->set_settings(console());
  ASSERT_EQ(PHInit(), 0);
  ASSERT_EQ(PHClose(), 0);
  termios changed = console();
  changed.c_cflag = B38400 | CS8 | CREAD | CLOCAL;
  changed.c_lflag = 0;
  sb.mcu->set_settings(changed);
  ASSERT_EQ(PHInit(), 0);
  ASSERT_EQ(PHInit(), 0);
  EXPECT_EQ(fields(oldio), fields(changed)) << "oldio";
  ASSERT_EQ(PHClose(), 0);
  EXPECT_EQ(fields(sb.mcu->settings()), fields(changed)) << "the port after PHClose";
}

}  // namespace
