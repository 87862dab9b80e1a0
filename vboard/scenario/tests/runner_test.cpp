// Scenarios carried out by the runner, with real programs on a board in
// shared virtual time: the same scenario gives the same record, sleeps end
// as the chosen timing ends them, and a failure says where and what.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vboard/event.h"
#include "vboard/run.h"
#include "vboard/scenario_run.h"

namespace vboard::scenario {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string(ARTIFACT_DIR) + "/scenario/" + info->name();
    make_dirs(dir_);
  }

  // Writes the scenario's text beside its output and carries it out.
  Outcome run_text(const std::string& name, const std::string& text, const std::string& timing = "") {
    const std::string path = dir_ + "/" + name + ".scenario";
    std::ofstream(path) << text;
    Scenario s;
    std::string error;
    EXPECT_TRUE(load(path, &s, &error)) << error;
    RunOptions o;
    o.out = dir_ + "/out";
    o.timing = timing;
    o.stall = std::chrono::seconds(30);
    return run(s, o);
  }

  // The instants of the record's events that match.
  static std::vector<int64_t> instants(const std::string& out, const std::string& has) {
    EventLog log;
    EXPECT_TRUE(read_events(out + "/events.jsonl", &log));
    std::vector<int64_t> at;
    for (const Event& e : log.events())
      if (format(e.what).find(has) != std::string::npos) at.push_back(e.at_ns);
    return at;
  }

  std::string dir_;
};

// Two programs at once (a key reader polling two nodes, an application
// polling panelio and writing LEDs), keys pressed and a tool run beside
// them: the record of a second run is the first one's, byte for byte.
TEST_F(RunnerTest, TheSameScenarioGivesTheSameRecord) {
  const std::string text = std::string("start reader ") + KEYREADER_PATH + "\nstart app " + KEYLIGHT_PATH +
                           "\n"
                           "expect output app \"ready\"\n"
                           "hold enter 350ms\n"
                           "run on " HOSTPOWERON_PATH
                           "\n"
                           "hold left 120ms\n"
                           "expect output reader \"panelio type=3 code=1 left released\"\n"
                           "expect led 0 off\n"
                           "wait 250ms\n";
  const Outcome first = run_text("twice", text);
  ASSERT_TRUE(first.passed) << first.failure;
  const std::string record = slurp(first.out + "/events.txt");
  const Outcome second = run_text("twice", text);
  ASSERT_TRUE(second.passed) << second.failure;
  EXPECT_EQ(slurp(second.out + "/events.txt"), record);
  EXPECT_EQ(second.board_ns, first.board_ns);
  EXPECT_NE(record.find("/dev/panelio write 1 [88] = 1"), std::string::npos);
  EXPECT_NE(record.find("/dev/input/event0 read"), std::string::npos);
}

// keylight sleeps 20 ms between its polls. Device timing ends each sleep as
// the HZ 100 kernel does, on the tick after the rounded-up request (30 ms
// apart from a tick); exact timing to the nanosecond.
TEST_F(RunnerTest, SleepsEndAsTheTimingSays) {
  const std::string text = std::string("start app ") + KEYLIGHT_PATH + "\nwait 200ms\n";
  for (const auto& [timing, gap] : {std::pair<std::string, int64_t>{"device", 30000000}, {"exact", 20000000}}) {
    const Outcome r = run_text("timing-" + timing, text, timing);
    ASSERT_TRUE(r.passed) << r.failure;
    EXPECT_EQ(r.timing, timing);
    const std::vector<int64_t> reads = instants(r.out, "/dev/panelio read");
    ASSERT_GE(reads.size(), 5u) << timing;
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i] - reads[i - 1], gap) << timing << " read " << i;
  }
}

// A failed expectation names its line, what it expected and what it saw,
// and leaves the screen and the record's tail beside the outcome.
TEST_F(RunnerTest, AFailureSaysWhereAndWhat) {
  const Outcome r = run_text("fails", std::string("run on ") + HOSTPOWERON_PATH +
                                          "\n"
                                          "# the line on is what the program made it\n"
                                          "expect hostpower off within 50ms\n"
                                          "wait 1s\n");
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.line, 3);
  EXPECT_EQ(r.failure, "expected host power off within 50.000 ms; host power on");
  EXPECT_EQ(r.board_ns, 50000000) << "the step gives up at its own limit";
  const std::string report = slurp(r.out + "/failure.txt");
  EXPECT_EQ(report.rfind(dir_ + "/fails.scenario:3: expected host power off", 0), 0u) << report;
  EXPECT_NE(report.find("/dev/panelio write 1 [88] = 1"), std::string::npos) << report;
  EXPECT_EQ(::access((r.out + "/failure.png").c_str(), F_OK), 0);
  const std::string xml = junit({r});
  EXPECT_NE(xml.find("failures=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("fails.scenario:3: expected host power off"), std::string::npos) << xml;
}

// A program that writes more than a pipe holds before it first sleeps is
// read while it writes, so it gets to its sleep and the board goes on.
TEST_F(RunnerTest, OutputIsReadWhileAProgramWritesIt) {
  const Outcome r = run_text("chatty", "start chatty " CLIENT_PATH " print 3000\n"
                                       "expect output chatty \"^line   2999 \" within 0s\n");
  EXPECT_TRUE(r.passed) << r.failure;
}

// A board that cannot be made fails its scenario with the reason, and
// leaves it said in the scenario's folder; the runner goes on.
TEST_F(RunnerTest, ABoardThatCannotBeMadeFailsWithTheReason) {
  const std::string deep = dir_ + "/" + std::string(120, 'd');
  make_dirs(deep);
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  ::setenv("TMPDIR", deep.c_str(), 1);
  const Outcome r = run_text("nowhere", "wait 1s\n");
  if (was)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(r.passed);
  EXPECT_NE(r.failure.find("the board: vboard daemon: socket path too long"), std::string::npos) << r.failure;
  EXPECT_NE(slurp(r.out + "/failure.txt").find("socket path too long"), std::string::npos);
}

// A program that never waits holds the board's clock still: the scenario
// ends as stalled, naming it, instead of hanging.
TEST_F(RunnerTest, AProgramThatNeverWaitsStallsTheBoard) {
  const std::string path = dir_ + "/spin.scenario";
  std::ofstream(path) << "start spin " CLIENT_PATH " spin\nwait 1s\n";
  Scenario s;
  std::string error;
  ASSERT_TRUE(load(path, &s, &error)) << error;
  RunOptions o;
  o.out = dir_ + "/out";
  o.stall = std::chrono::seconds(1);
  const Outcome r = run(s, o);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.line, 1) << "a started program joins the board once it first waits";
  EXPECT_NE(r.failure.find("the board stalled"), std::string::npos) << r.failure;
  EXPECT_NE(r.failure.find("running: spin"), std::string::npos) << r.failure;
}

}  // namespace
}  // namespace vboard::scenario
