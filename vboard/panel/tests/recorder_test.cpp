// What the panel's recording writes for what a person did, and its bounds.
#include "recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state.h"
#include "vboard/board.h"
#include "vboard/options.h"

namespace vboard {
namespace {

// Nanoseconds in a millisecond: the recorder takes its instants in nanoseconds, so 1200 * kMs +
// 400'000 is 1200.4 ms.
constexpr int64_t kMs = 1'000'000;

// The lines after the recording's comments.
std::vector<std::string> lines(const Recorder& r) {
  // Goes from newline to newline, so the text must end its last line with one. Board lines stay
  // in, and so would a blank line, since line[0] of an empty string is the null character.
  std::vector<std::string> out;
  const std::string& text = r.text();
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST(Recorder, StepsWithTheWaitsBetweenThemInWholeMilliseconds) {
  const int64_t t0 = 5000 * kMs;
  Recorder r(t0);
  r.board(Options{});
  MachineState s;
  s.ac_in = true;
  s.battery = 800;
  // found() turns this state into the opening steps, where a key whose bit is set becomes a press.
  s.keys = board::key("up").bit();
  r.found(t0, s);
  r.start(t0, {"/opt/bin/touchcal"});
  // Without its folder and capitals this is touchcal again, so the name gets -2.
  r.start(t0, {"./TouchCal", "-x"});
  r.key(t0 + 1200 * kMs + 400'000, "up", false);
  r.pen(t0 + 1500 * kMs, PenEvent::kDown, 100, 50, false);
  r.pen(t0 + 1516 * kMs, PenEvent::kMove, 110, 50, false);
  r.pen(t0 + 1520 * kMs, PenEvent::kMove, 110, 50, false);  // nowhere new: no step
  // 24 ms, counted from the move at 1516 ms: the sample at 1520 ms left the last instant where it
  // was.
  r.pen(t0 + 1540 * kMs, PenEvent::kMove, 120, 60, false);
  r.pen(t0 + 1600 * kMs, PenEvent::kUp, 120, 60, false);
  r.ac_in(t0 + 1600 * kMs, false);
  r.battery(t0 + 2000 * kMs, -5);
  // 2000.5 ms rounds up, 2001.4 ms down: each instant rounds from the
  // start, so the waits add up to the time that passed.
  r.jack(t0 + 2000 * kMs + 500'000, 4294967295LL);
  // The same whole millisecond as the jack step, so no wait comes between them, and the screenshot
  // at 3000 ms waits 999 ms.
  r.power_off(t0 + 2001 * kMs + 400'000, true);
  EXPECT_EQ(r.screenshot(t0 + 3000 * kMs), "screen-1");
  r.pen(t0 + 3000 * kMs, PenEvent::kDown, 4095, 0, true);
  r.pen(t0 + 3010 * kMs, PenEvent::kUp, 17, 4000, true);
  r.pen(t0 + 3020 * kMs, PenEvent::kDown, 1, 2, false);
  r.pen(t0 + 3030 * kMs, PenEvent::kUp, 3, 4, false);

  const std::vector<std::string> want = {
      "board bpp 16",
      "board panel factory",
      "board noise 0",
      "board seed 1",
      "ac in",
      "poweroff off",
      "battery 800",
      "jack 0",
      "press up",
      "start touchcal /opt/bin/touchcal",
      "start touchcal-2 ./TouchCal -x",
      "wait 1200ms",
      "release up",
      "wait 300ms",
      "touch 100 50",
      "drag 110 50 over 16ms",
      "drag 120 60 over 24ms",
      "wait 60ms",
      "lift",
      "ac out",
      "wait 400ms",
      "battery -5",
      "wait 1ms",
      "jack 4294967295",
      "poweroff on",
      "wait 999ms",
      "screenshot screen-1",
      "expect screen screen-1.png",
      "touch raw 4095 0",
      "drag raw 17 4000 over 10ms",
      "lift",
      "wait 10ms",
      "touch 1 2",
      // Let go somewhere else: the pen goes there first.
      "drag 3 4 over 10ms",
      "lift",
  };
  EXPECT_EQ(lines(r), want);
  // 35 lines less 4 leaves 31 steps; waits and the expect line count too.
  EXPECT_EQ(r.steps(), want.size() - 4) << "board lines are no steps";
  EXPECT_EQ(r.screenshots(), 1u);
  EXPECT_FALSE(r.full());
}

TEST(Recorder, StopsTakingStepsAtTheLimit) {
  Recorder r(0);
  // Ends one short of the limit. The instant stays 0, so no waits use up steps.
  for (size_t i = 0; i + 1 < Recorder::kMaxSteps; ++i) r.key(0, "up", i % 2 == 0);
  EXPECT_FALSE(r.full());
  // A screenshot's two steps do not fit in the one left.
  EXPECT_EQ(r.screenshot(0), "");
  EXPECT_TRUE(r.full());
  r.key(0, "left", true);
  EXPECT_EQ(r.steps(), Recorder::kMaxSteps - 1) << "nothing is taken once full";
  EXPECT_EQ(r.text().find("left"), std::string::npos);

  Recorder exact(0);
  for (size_t i = 0; i < Recorder::kMaxSteps; ++i) exact.key(0, "up", true);
  EXPECT_FALSE(exact.full()) << "the limit itself fits";
  // This would need a wait and a release; the count below shows that neither went in.
  exact.key(1000 * kMs, "up", false);
  EXPECT_TRUE(exact.full());
  EXPECT_EQ(exact.steps(), Recorder::kMaxSteps);
}

TEST(Recorder, HoldsAtMostItsScreenshots) {
  Recorder r(0);
  for (size_t i = 1; i <= Recorder::kMaxScreenshots; ++i) EXPECT_EQ(r.screenshot(0), "screen-" + std::to_string(i));
  // Past this bound a screenshot gets an empty name and takes no step, but unlike one that lacks
  // room for its steps it doesn't make the recording full.
  EXPECT_EQ(r.screenshot(0), "");
  EXPECT_FALSE(r.full()) << "steps still go in";
  r.key(0, "up", true);
  EXPECT_EQ(r.steps(), 2 * Recorder::kMaxScreenshots + 1);
}

TEST(Recorder, StartLinesNameTheirProgramsAndQuoteWhatNeedsIt) {
  Recorder r(0);
  // The name is the last part of the path in lower case, with the space made a dash. An empty
  // argument is written as a pair of quotes, so that it isn't lost from the command line.
  r.start(0, {"/usr/local/bin/Key Reader", "a b", "x=1", "#no comment", "q\"\\", "l\n\t", ""});
  // The underscore stays, so this is a name of its own and needs no number.
  r.start(0, {"/usr/local/bin/Key_Reader"});
  r.start(0, {"/usr/local/bin/Key Reader"});
  r.start(0, {"..."});
  r.start(0, {});  // a process whose command line is gone
  const std::vector<std::string> want = {
      R"(start key-reader "/usr/local/bin/Key Reader" "a b" "x=1" "#no comment" "q\"\\" "l\n\t" "")",
      "start key_reader /usr/local/bin/Key_Reader",
      R"(start key-reader-2 "/usr/local/bin/Key Reader")",
      "start --- ...",
  };
  EXPECT_EQ(lines(r), want);
  EXPECT_EQ(scenario_token("plain/path-1.2_x"), "plain/path-1.2_x");
}

}  // namespace
}  // namespace vboard
