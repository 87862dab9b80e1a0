// The record button's server side over HTTP, on a machine in virtual time:
// what the page did becomes the scenario file with the clock's waits, the
// screenshots land beside it, and a recording stops itself at its bound.
#include <httplib.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder.h"
#include "vboard/machine.h"
#include "vboard/panel_server.h"

namespace vboard {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The clock counts in nanoseconds; pass() below takes milliseconds.
constexpr int64_t kMs = 1'000'000;

// mkdtemp() writes the real name over the Xs in place, so it works on the string's own buffer. An
// empty result means that no folder could be made.
std::string temp_dir() {
  std::string name = (fs::temp_directory_path() / "vboard-recording-XXXXXX").string();
  return ::mkdtemp(name.data()) ? name : "";
}

// A file that can't be opened reads as empty. Binary mode keeps a PNG's bytes as they are.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The steps of a scenario text: neither comments nor board lines.
std::vector<std::string> steps(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // rfind() from position 0 can match only at the start of the line, which makes it a test for the
  // prefix.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#' && line.rfind("board ", 0) != 0) out.push_back(line);
  return out;
}

// Runs a panel server on a machine whose time the tests move with pass(), and talks to it as the
// page would. The recording is given a folder under a temporary root and a fixed list of one
// running program, which becomes the step "start app /opt/app -v".
class PanelRecording : public ::testing::Test {
 protected:
  PanelRecording()
      : root(temp_dir()),
        panel(m, lock, {}, {},
              PanelServer::Recording{root + "/saved", [] { return std::vector<std::vector<std::string>>{{"/opt/app", "-v"}}; }}),
        client("127.0.0.1", panel.port()) {
    // The cookie's name holds the port and its value the panel's token; as a default header it
    // goes out with each request of this client.
    client.set_default_headers({{"Cookie", "vboard_panel_" + std::to_string(panel.port()) + "=" + panel.token()}});
  }
  ~PanelRecording() override {
    // Stopping saves a recording that is still going on, so it comes before the folder is removed.
    // The error code keeps remove_all() from throwing in a destructor.
    panel.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Gives -1 when no response came at all, which no expected status can match.
  int post(const std::string& path, const std::string& body = "{}") {
    auto r = client.Post(path.c_str(), body, "application/json");
    return r ? r->status : -1;
  }
  void pass(int64_t ms) {
    // The panel was given this same mutex for the machine, so the clock moves under it while the
    // server may be answering.
    std::lock_guard<std::mutex> hold(lock);
    m.clock.pass(ms * kMs);
  }
  json record_state() {
    auto r = client.Get("/api/state");
    return r ? json::parse(r->body)["record"] : json();
  }

  // Members are made in this order: the panel needs root, the machine and the lock, and the client
  // needs the panel's port. They go in reverse, so the panel is gone before the machine and lock
  // it refers to.
  const std::string root;
  Machine m;
  std::mutex lock;
  PanelServer panel;
  httplib::Client client;
};

TEST_F(PanelRecording, WhatThePageDidIsSavedWithTheClocksWaitsAndItsScreenshots) {
  // Pressed before the start, this shows up among the opening steps as "press down", with no wait
  // in front.
  ASSERT_EQ(post("/api/key", R"({"name":"down","down":true})"), 200) << "held before: the recording finds it";
  auto started = client.Post("/api/record/start", "", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const fs::path dir = fs::path(root) / "saved" / "recording-1";
  EXPECT_EQ(json::parse(started->body)["path"], dir.string());
  EXPECT_EQ(record_state()["recording"], true);

  pass(250);
  ASSERT_EQ(post("/api/key", R"({"name":"left","down":true})"), 200);
  pass(100);
  ASSERT_EQ(post("/api/key", R"({"name":"left","down":false})"), 200);
  pass(1000);
  ASSERT_EQ(post("/api/pen", R"({"event":"down","x":10,"y":20})"), 200);
  pass(30);  // samples of the held pen are the runner's to make again, not steps
  // Becomes "drag 30 40 over 30ms": the time since the pen went down is the length of the drag,
  // not a wait.
  ASSERT_EQ(post("/api/pen", R"({"event":"move","x":30,"y":40})"), 200);
  pass(20);
  // Let go where the last move left it, so the wait and the lift are enough and no second drag is
  // needed.
  ASSERT_EQ(post("/api/pen", R"({"event":"up","x":30,"y":40})"), 200);
  ASSERT_EQ(post("/api/key", R"({"name":"nonesuch","down":true})"), 400) << "refused: not recorded";
  auto shot = client.Get("/api/screenshot.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->status, 200);
  pass(5);
  // One request, two steps: "ac out" and "poweroff on". They share an instant, so just the 5 ms
  // before the first is written.
  ASSERT_EQ(post("/api/mcu", R"({"ac_in":false,"power_off":true})"), 200);
  ASSERT_EQ(post("/api/battery", R"({"value":-7})"), 200);
  ASSERT_EQ(post("/api/jack", R"({"status":4294967295})"), 200);
  // Six opening steps and sixteen since, with waits counted. The refused key added none.
  EXPECT_EQ(record_state()["steps"], 22);
  ASSERT_EQ(post("/api/record/stop"), 200);

  const std::string text = read_file(dir / "recording.scenario");
  EXPECT_NE(text.find("\nboard bpp 16\n"), std::string::npos) << text;
  const std::vector<std::string> want = {
      "ac in", "poweroff off", "battery 800", "jack 0", "press down", "start app /opt/app -v",
      "wait 250ms", "press left", "wait 100ms", "release left", "wait 1000ms", "touch 10 20",
      "drag 30 40 over 30ms", "wait 20ms", "lift", "screenshot screen-1", "expect screen screen-1.png",
      "wait 5ms", "ac out", "poweroff on", "battery -7", "jack 4294967295",
  };
  EXPECT_EQ(steps(text), want);
  EXPECT_EQ(read_file(dir / "screen-1.png"), shot->body) << "the PNG beside the scenario is the screenshot";

  const json r = record_state();
  EXPECT_EQ(r["recording"], false);
  EXPECT_EQ(r["saved"], true);
  EXPECT_EQ(r["path"], dir.string());
  EXPECT_EQ(r["steps"], want.size());
  EXPECT_EQ(r["screenshots"], 1);
  auto download = client.Get("/api/record/recording.scenario");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, text);

  // The next one in a folder of its own.
  ASSERT_EQ(post("/api/record/start"), 200);
  // The state now tells of the new recording, so saved goes back to false although the first one's
  // file was written.
  EXPECT_EQ(record_state()["path"], (fs::path(root) / "saved" / "recording-2").string());
  EXPECT_EQ(record_state()["saved"], false);
}

TEST_F(PanelRecording, RefusesWhatDoesNotFitItsState) {
  EXPECT_EQ(post("/api/record/stop"), 409);
  auto none = client.Get("/api/record/recording.scenario");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  ASSERT_EQ(post("/api/record/start"), 200);
  EXPECT_EQ(post("/api/record/start"), 409);
  // The number would have been the next one, so its absence shows that the refusal came before any
  // folder was made.
  EXPECT_FALSE(fs::exists(fs::path(root) / "saved" / "recording-2")) << "a refused start leaves no folder";

  Machine other;
  std::mutex other_lock;
  // Made without a recording folder, so it reports recording as unavailable and refuses to start.
  // Its port and token differ from the fixture's, so the requests below carry a cookie of their
  // own.
  PanelServer no_dir(other, other_lock);
  httplib::Client c("127.0.0.1", no_dir.port());
  auto r = c.Post("/api/record/start", {{"Cookie", "vboard_panel_" + std::to_string(no_dir.port()) + "=" + no_dir.token()}},
                  "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  auto s = c.Get("/api/state", {{"Cookie", "vboard_panel_" + std::to_string(no_dir.port()) + "=" + no_dir.token()}});
  ASSERT_TRUE(s);
  EXPECT_EQ(json::parse(s->body)["record"]["available"], false);
}

TEST_F(PanelRecording, StopsItselfAtItsStepLimitAndSaysSo) {
  ASSERT_EQ(post("/api/record/start"), 200);
  // The board as found and the program take five steps.
  for (size_t i = 0; i < Recorder::kMaxSteps - 5; ++i)
    ASSERT_EQ(post("/api/key", std::string(R"({"name":"up","down":)") + (i % 2 ? "false}" : "true}")), 200);
  EXPECT_EQ(record_state()["recording"], true) << "the limit itself fits";
  // The key itself is still accepted with 200; what it ends is the recording, which is saved
  // without this step.
  ASSERT_EQ(post("/api/key", R"({"name":"left","down":true})"), 200);
  const json r = record_state();
  EXPECT_EQ(r["recording"], false) << "the one past the limit stopped it";
  EXPECT_EQ(r["saved"], true);
  EXPECT_EQ(r["steps"], Recorder::kMaxSteps);
  // The note for the page has to name the limit.
  EXPECT_NE(r["note"].get<std::string>().find(std::to_string(Recorder::kMaxSteps)), std::string::npos) << r;
  const std::string text = read_file(fs::path(root) / "saved" / "recording-1" / "recording.scenario");
  EXPECT_EQ(steps(text).size(), Recorder::kMaxSteps);
  EXPECT_EQ(post("/api/key", R"({"name":"up","down":true})"), 200) << "the board goes on without it";
}

TEST_F(PanelRecording, ARecordingGoingOnIsSavedWhenThePanelStops) {
  ASSERT_EQ(post("/api/record/start"), 200);
  ASSERT_EQ(post("/api/key", R"({"name":"tab","down":true})"), 200);
  // No stop request was sent, so the file read below can come only from this call. The fixture's
  // destructor calls stop() again, which has to be harmless.
  panel.stop();
  const std::string text = read_file(fs::path(root) / "saved" / "recording-1" / "recording.scenario");
  EXPECT_EQ(steps(text).back(), "press tab") << text;
}

}  // namespace
}  // namespace vboard
