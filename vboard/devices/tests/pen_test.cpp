// The virtual pen: finding the calibration cross on the screen, its
// script, and the records its presses put before the touch driver's reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "vboard/fb.h"
#include "vboard/touch_panel.h"
#include "vboard/pen.h"
#include "vboard/png.h"
#include "vboard/ts.h"

namespace vboard {
namespace {

using namespace test;

// Drives a scripted pen against a drawn screen and a touch driver, with the test in the role of
// the program that draws crosses and reads records. Actions wait in the pen's script until a read
// finds the driver's queue empty; that read wakes the pen, which looks for a cross, queues a press
// or raises a signal. The screen therefore has to show what an action needs before the read that
// wakes the pen. The plain Pen tests mostly call find_cross() and parse() directly, while those on
// PenTest go through an open file.
struct CrossCase {
  int bpp, x, y;
};

void PrintTo(const CrossCase& c, std::ostream* os) {
  *os << c.bpp << "bpp_" << c.x << "_" << c.y;
}

class PenCross : public ::testing::TestWithParam<CrossCase> {};

TEST_P(PenCross, FindsTheTargetDrawn) {
  const CrossCase& c = GetParam();
  TouchPanel panel;
  TouchDriver ts(panel);
  Framebuffer fb(c.bpp);
  Pen pen(ts, fb);
  clear(fb);
  // A cleared screen must give nothing, so the find below can only come from the cross drawn next.
  EXPECT_FALSE(pen.find_cross());
  cross(fb, c.x, c.y);
  auto found = pen.find_cross();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, c.x);
  EXPECT_EQ(found->second, c.y);
}

// With arms of 5, the cross at (5, 5) touches the left and top edges and the one at (474, 266)
// reaches column 479 and row 271, so a search that wanted a margin around the cross would miss
// them.
INSTANTIATE_TEST_SUITE_P(Targets, PenCross,
                         ::testing::Values(CrossCase{16, 15, 15}, CrossCase{16, 465, 136}, CrossCase{16, 240, 257},
                                           CrossCase{32, 15, 15}, CrossCase{32, 465, 136}, CrossCase{32, 240, 257},
                                           CrossCase{16, 5, 5}, CrossCase{32, 474, 266}));

// A cross is two strokes of exactly 11 pixels that share their middle. Ends are inclusive: 95 to
// 105 is 11 pixels around 100, 94 to 106 is 13, 45 to 56 is 12. In the last case both lengths are
// right, but the upright stands at 101 instead of 100.
TEST(Pen, StrokesThatAreNotTheCrossAreIgnored) {
  struct Case {
    const char* what;
    void (*draw)(Framebuffer&);
  } cases[] = {
      {"horizontal stroke of 11", [](Framebuffer& fb) { hline(fb, 100, 110, 50); }},
      {"vertical stroke of 11", [](Framebuffer& fb) { vline(fb, 100, 50, 60); }},
      {"long arms",
       [](Framebuffer& fb) {
         hline(fb, 94, 106, 50);
         vline(fb, 100, 44, 56);
       }},
      {"one arm too long",
       [](Framebuffer& fb) {
         hline(fb, 95, 105, 50);
         vline(fb, 100, 45, 56);
       }},
      {"arms crossing off centre",
       [](Framebuffer& fb) {
         hline(fb, 95, 105, 50);
         vline(fb, 101, 45, 55);
       }},
  };
  for (const Case& c : cases) {
    for (int bpp : {16, 32}) {
      TouchPanel panel;
      TouchDriver ts(panel);
      Framebuffer fb(bpp);
      Pen pen(ts, fb);
      clear(fb);
      c.draw(fb);
      EXPECT_FALSE(pen.find_cross()) << c.what << " at " << bpp;
    }
  }
}

TEST(Pen, FindsTheCrossBesideOtherStrokes) {
  TouchPanel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  Pen pen(ts, fb);
  clear(fb);
  // These lines meet at (200, 100) but are far too long, and the stroke from 300 to 310 has the
  // right length but no upright. The search must go on past all three.
  hline(fb, 0, 479, 100);
  vline(fb, 200, 0, 271);
  hline(fb, 300, 310, 20);
  cross(fb, 465, 136);
  auto found = pen.find_cross();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::make_pair(465, 136));
}

TEST(Pen, UnclearedSixteenBitScreenShowsNoCross) {
  // Fresh memory is all 0x0000, the ink itself: one big blot, no cross.
  TouchPanel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  Pen pen(ts, fb);
  EXPECT_FALSE(pen.find_cross());
}

TEST(Pen, ScriptItemsParse) {
  TouchPanel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  Pen pen(ts, fb);
  ASSERT_TRUE(pen.parse("cross:27,point:100:50:5,signal:15,point:-3:300:1"));
  // An empty script is accepted and adds nothing: the four items parsed before it are still there.
  ASSERT_TRUE(pen.parse(""));
  ASSERT_EQ(pen.script().size(), 4u);
  EXPECT_EQ(pen.script()[0].kind, Pen::Action::kCross);
  EXPECT_EQ(pen.script()[0].samples, 27);
  EXPECT_EQ(pen.script()[1].kind, Pen::Action::kPoint);
  EXPECT_EQ(pen.script()[1].x, 100);
  EXPECT_EQ(pen.script()[1].y, 50);
  EXPECT_EQ(pen.script()[1].samples, 5);
  EXPECT_EQ(pen.script()[2].kind, Pen::Action::kSignal);
  EXPECT_EQ(pen.script()[2].signal, 15);
  // Coordinates are not held to the screen; -3 and 300 are kept as given.
  EXPECT_EQ(pen.script()[3].x, -3);
  EXPECT_EQ(pen.script()[3].y, 300);
}

// One bad item spoils the whole string: the valid cross:3 before bogus must not stay in the
// script. Numbers take no spaces or plus sign, 0 is refused as a sample count and as a signal, and
// so is a count too large for a 32-bit int.
TEST(Pen, MalformedScriptsAreRefusedWhole) {
  const char* bad[] = {
      "cross",         "cross:",      "cross:0",           "cross:-1", "cross:x",
      "cross:5:1",     "cross: 5",    "cross:5 ",          "cross:+5", "point:1:2",
      "point:1:2:0",   "point:a:2:3", "point:1:2:3:4",     "signal:0", "signal:100000",
      "signal:",       "tap:1",       "cross:5,",          ",cross:5", "cross:5,,x",
      "cross:3,bogus", "CROSS:3",     "cross:99999999999",
  };
  for (const char* s : bad) {
    TouchPanel panel;
    TouchDriver ts(panel);
    Framebuffer fb(16);
    Pen pen(ts, fb);
    EXPECT_FALSE(pen.parse(s)) << s;
    EXPECT_TRUE(pen.script().empty()) << s;
  }
}

class PenTest : public ::testing::Test {
 protected:
  TouchPanel panel_{TouchPanel::factory()};
  std::shared_ptr<TouchDriver> ts_ = std::make_shared<TouchDriver>(panel_);
  Framebuffer fb_{16};
  // Declared after ts_ and fb_ because it is built on both; members are destroyed in reverse
  // order, so it also goes before them.
  Pen pen_{*ts_, fb_};
  std::unique_ptr<File> file_ = open_node(ts_->node(), O_RDWR | O_NONBLOCK);

  // Reads until no full record comes. A read on an empty queue lets the pen refill it and returns
  // the first new record, so one call can play several presses and ends when the pen adds nothing.
  std::vector<Record> drain() {
    std::vector<Record> out;
    Record r;
    while (receive(*file_, &r) == 16) out.push_back(r);
    return out;
  }
};

TEST_F(PenTest, PressIsOneDownThenMovesThenOneUp) {
  send(*file_, kBuiltInMatrix, 1);
  for (int samples : {1, 5}) {
    pen_.add(Pen::Action{Pen::Action::kPoint, samples, 15, 15, 0});
    std::vector<Record> recs = drain();  // the first empty read wakes the pen
    ASSERT_EQ(recs.size(), size_t(samples) + 1) << samples;
    for (size_t i = 0; i < recs.size(); ++i) {
      // The up record comes on top of the samples: 1 sample gives events 1, 3 and 5 samples give
      // 1, 2, 2, 2, 2, 3.
      uint32_t want = i == 0 ? 1u : i + 1 == recs.size() ? 3u : 2u;
      EXPECT_EQ(recs[i].event, want) << i;
      EXPECT_EQ(recs[i].x, 61u);
      EXPECT_EQ(recs[i].y, 113u);
    }
  }
  // One entry for each press, however many samples it had.
  EXPECT_EQ(pen_.pressed().size(), 2u);
  EXPECT_FALSE(pen_.step());
}

TEST_F(PenTest, CrossActionWaitsForTheCrossThenPressesItsCentre) {
  send(*file_, kBuiltInMatrix, 0);
  TempDir dir;
  pen_.set_shot_dir(dir.path());
  ASSERT_TRUE(pen_.parse("cross:2,cross:1"));
  clear(fb_);

  // This read wakes the pen with no cross to press; the action has to stay in the script, since
  // the loop below still expects its records.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(pen_.pressed().empty());

  // As the tool does: the pen-up is handled, and the next cross drawn,
  // before the next read wakes the pen again.
  size_t want = 3;
  for (const Sample& s : {kBuiltIn[1], kBuiltIn[2]}) {
    clear(fb_);
    cross(fb_, s.x, s.y);
    std::vector<Record> recs;
    Record r;
    while (recs.size() < 10 && receive(*file_, &r) == 16) {
      recs.push_back(r);
      // Reading on would empty the queue and start the second cross action while the first cross
      // is still on the screen.
      if (r.event == TouchDriver::kPenUp) break;
    }
    // cross:2 gives 2 + 1 records and cross:1 gives 1 + 1, so the count goes from 3 to 2.
    EXPECT_EQ(recs.size(), want--);
    for (const Record& rec : recs) {
      // The pixel sits in the upper 16 bits here, and the shift drops whatever stands below it.
      EXPECT_EQ(rec.x >> 16, uint32_t(s.x));
      EXPECT_EQ(rec.y >> 16, uint32_t(s.y));
    }
  }
  ASSERT_EQ(pen_.pressed().size(), 2u);
  EXPECT_EQ(pen_.pressed()[0], std::make_pair(465, 136));
  EXPECT_EQ(pen_.pressed()[1], std::make_pair(240, 257));

  ASSERT_EQ(pen_.shots().size(), 2u);
  EXPECT_EQ(pen_.shots()[1], dir.path() + "/target-2.png");
  Image png;
  ASSERT_TRUE(read_png(pen_.shots()[0], &png));
  EXPECT_EQ(png.at(465, 136), 0x000000u);
  EXPECT_EQ(png.at(240, 257), 0x00FF00u) << "the first shot shows only the first cross";
}

TEST_F(PenTest, RecordCountFollowsTheScript) {
  clear(fb_);
  cross(fb_, 15, 15);
  ASSERT_TRUE(pen_.parse("cross:27,point:100:50:3"));
  EXPECT_EQ(drain().size(), 28u + 4u);
}

// Written from a signal handler, hence the type. It is global because sa_handler takes a plain
// function pointer, so the lambda cannot capture a local.
volatile std::sig_atomic_t g_signalled = 0;

TEST_F(PenTest, SignalActionRaisesIt) {
  g_signalled = 0;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = [](int s) { g_signalled = s; };
  // Has to be in place before the read: by default SIGUSR1 ends the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ASSERT_TRUE(pen_.parse("signal:" + std::to_string(SIGUSR1)));
  Record r;
  // The signal is raised inside this read, but it queues no record, so the read still comes back
  // empty.
  EXPECT_EQ(receive(*file_, &r), -EAGAIN);
  EXPECT_EQ(g_signalled, SIGUSR1);
  EXPECT_EQ(ts_->pending(), 0u);
  EXPECT_TRUE(pen_.pressed().empty());
  EXPECT_FALSE(pen_.step());
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Pen, GoneFromTheDriverOnceDestroyed) {
  TouchPanel panel;
  auto ts = std::make_shared<TouchDriver>(panel);
  Framebuffer fb(16);
  {
    Pen pen(*ts, fb);
    // Left unplayed, so a driver that still woke the pen would show it below by queueing a down
    // and an up.
    pen.add(Pen::Action{Pen::Action::kPoint, 1, 10, 10, 0});
  }
  auto f = open_node(ts->node(), O_RDWR | O_NONBLOCK);
  Record r;
  EXPECT_EQ(receive(*f, &r), -EAGAIN);
  EXPECT_EQ(ts->pending(), 0u);
}

}  // namespace
}  // namespace vboard
