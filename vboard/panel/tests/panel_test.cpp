// The panel's server side: change detection with the rows changed, the
// Host/Origin rule, and the HTTP face on a real socket.
#include <httplib.h>

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "frames.h"
#include "guard.h"
#include "vboard/fb.h"
#include "vboard/le.h"
#include "vboard/machine.h"
#include "vboard/panel_server.h"

namespace vboard {
namespace {

using nlohmann::json;

TEST(FrameWatch, NewGenerationOnlyWhenTheScreenChangesWithTheRowsThatDid) {
  Framebuffer fb(32);
  std::mutex lock;
  FrameWatch w(fb, lock, std::chrono::microseconds(0));
  const FrameWatch::Frame first = w.latest();
  ASSERT_TRUE(first.memory);
  EXPECT_EQ(first.bpp, 32);
  EXPECT_EQ(first.memory->size(), fb.size());
  EXPECT_EQ(w.next(first.generation, std::chrono::milliseconds(0)).generation, first.generation);

  struct Case {
    std::vector<int> rows_drawn;
    int first_row, rows;
  } cases[] = {{{10}, 10, 1}, {{0, 271}, 0, 272}, {{100, 140, 120}, 100, 41}, {{271}, 271, 1}};
  uint64_t gen = first.generation;
  uint32_t colour = 1;
  for (const Case& c : cases) {
    for (int row : c.rows_drawn) le::put32(fb.memory() + fb.line_length() * size_t(row) + 4 * 3, colour);
    const FrameWatch::Frame f = w.next(gen, std::chrono::milliseconds(0));
    ASSERT_EQ(f.generation, gen + 1);
    EXPECT_EQ(f.first_row, c.first_row);
    EXPECT_EQ(f.rows, c.rows);
    const auto* mem = reinterpret_cast<const uint8_t*>(f.memory->data());
    EXPECT_EQ(le::u32(mem + fb.line_length() * size_t(c.rows_drawn[0]) + 12), colour);
    gen = f.generation;
    ++colour;
  }
  // A frame handed out stays as it was.
  EXPECT_EQ(le::u32(reinterpret_cast<const uint8_t*>(first.memory->data()) + fb.line_length() * 10 + 12), 0u);
  EXPECT_EQ(w.next(gen, std::chrono::milliseconds(0)).generation, gen);
}

TEST(FrameWatch, AWaiterWakesOnAChangeAndOnStop) {
  Framebuffer fb(16);
  std::mutex lock;
  FrameWatch w(fb, lock);
  const uint64_t g = w.latest().generation;
  std::thread painter([&] {
    std::lock_guard<std::mutex> hold(lock);
    fb.memory()[0] = 0xFF;
  });
  // The wait is only a bound: a change must end it whatever the load.
  EXPECT_NE(w.next(g, std::chrono::hours(1)).generation, g);
  painter.join();

  const uint64_t g2 = w.latest().generation;
  std::thread stopper([&] { w.stop(); });
  EXPECT_EQ(w.next(g2, std::chrono::hours(1)).generation, g2);
  stopper.join();
}

TEST(Guard, OnlyTheServedLoopbackAddress) {
  const std::string good_origin = "http://127.0.0.1:8123", evil = "http://evil.example";
  const std::string other_port = "http://127.0.0.1:8124", https = "https://127.0.0.1:8123";
  struct Case {
    std::string host;
    const std::string* origin;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8123", nullptr, true},
      {"127.0.0.1:8123", &good_origin, true},
      {"127.0.0.1:8123", &evil, false},
      {"127.0.0.1:8123", &other_port, false},
      {"127.0.0.1:8123", &https, false},
      {"localhost:8123", nullptr, false},
      {"evil.example:8123", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:81234", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(panel_request_allowed(8123, c.host, c.origin), c.allowed) << c.host << " " << (c.origin ? *c.origin : "-");
}

class PanelHttp : public ::testing::Test {
 protected:
  PanelHttp() : panel(m, lock), client("127.0.0.1", panel.port()) {}

  httplib::Result post(const std::string& path, const std::string& body) {
    return client.Post(path.c_str(), body, "application/json");
  }
  json state() {
    auto r = client.Get("/api/state");
    EXPECT_TRUE(r);
    return r ? json::parse(r->body) : json();
  }

  Machine m;
  std::mutex lock;
  PanelServer panel;
  httplib::Client client;
};

TEST_F(PanelHttp, ServesOnlyTheLoopbackAddressItNames) {
  const std::string served = "127.0.0.1:" + std::to_string(panel.port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Origin", "http://" + served}}, 200},
      {{{"Host", "evil.example:" + std::to_string(panel.port())}}, 403},
      {{{"Host", "localhost:" + std::to_string(panel.port())}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/api/state"}) {
      auto r = client.Get(path, c.headers);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, c.status) << path << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
    }
  }
  // An action from a foreign origin changes nothing.
  httplib::Headers evil{{"Origin", "http://evil.example"}};
  auto r = client.Post("/api/key", evil, R"({"name":"left","down":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(m.soc.keys(), 0);
}

TEST_F(PanelHttp, ActionsReachTheModels) {
  ASSERT_EQ(post("/api/key", R"({"name":"power","down":true})")->status, 200);
  ASSERT_EQ(post("/api/key", R"({"name":"up","down":true})")->status, 200);
  EXPECT_EQ(m.soc.keys(), key::kPower | key::kUp);
  ASSERT_EQ(post("/api/key", R"({"name":"power","down":false})")->status, 200);
  EXPECT_EQ(m.soc.keys(), key::kUp);

  ASSERT_EQ(post("/api/battery", R"({"value":612})")->status, 200);
  ASSERT_EQ(post("/api/jack", R"({"status":3})")->status, 200);
  ASSERT_EQ(post("/api/mcu", R"({"ac_in":false})")->status, 200);
  const json s = state();
  EXPECT_EQ(s["battery"], 612);
  EXPECT_EQ(s["jack"], 3);
  EXPECT_EQ(s["mcu"]["ac_in"], false);
  EXPECT_EQ(s["mcu"]["power_off"], false) << "read back from the model, as it started";
  EXPECT_EQ(s["keys"][3]["name"], "up");
  EXPECT_EQ(s["keys"][3]["down"], true);
}

TEST_F(PanelHttp, APenPressIsSampledThroughThePanel) {
  // The factory panel puts these display points at these raw values.
  ASSERT_EQ(post("/api/pen", R"({"event":"down","x":465,"y":136})")->status, 200);
  ASSERT_EQ(post("/api/pen", R"({"event":"up","x":240,"y":257})")->status, 200);
  std::lock_guard<std::mutex> hold(lock);
  int err = 0;
  auto f = m.ts->node()->open(0, &err);
  uint8_t rec[16];
  std::vector<std::array<uint32_t, 3>> got;
  while (f->read(rec, sizeof rec) == 16) got.push_back({le::u32(rec), le::u32(rec + 4) & 0xfff, le::u32(rec + 8) & 0xfff});
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), (std::array<uint32_t, 3>{TouchDriver::kPenDown, 967, 523}));
  EXPECT_EQ(got.back(), (std::array<uint32_t, 3>{TouchDriver::kPenUp, 512, 931}));
  for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i][0], TouchDriver::kPenMove);
}

TEST_F(PanelHttp, RefusesWhatItCannotDo) {
  struct Case {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/api/key", "not json", 400},
      {"/api/key", R"({"name":"home","down":true})", 400},
      {"/api/key", R"({"name":"left"})", 400},
      {"/api/pen", R"({"event":"down","x":480,"y":0})", 400},
      {"/api/pen", R"({"event":"hover","x":1,"y":1})", 400},
      {"/api/battery", R"({"value":40000})", 400},
      {"/api/host/nothing", "{}", 404},
  };
  for (const Case& c : cases) {
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
  }
  EXPECT_EQ(m.soc.keys(), 0);
  EXPECT_EQ(m.ts->pending(), 0u);
}

TEST_F(PanelHttp, FramesComeOnChangeAndStopEndsAWait) {
  auto first = client.Get("/api/frame?since=0");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->body.size(), m.fb->size());
  EXPECT_EQ(first->get_header_value("X-Bpp"), "16");
  EXPECT_EQ(first->get_header_value("X-Rows"), "0 272");
  const std::string gen = first->get_header_value("X-Generation");
  {
    std::lock_guard<std::mutex> hold(lock);
    le::put16(m.fb->memory() + m.fb->line_length() * 5 + 2, 0xF800);
  }
  // The page holding the last generation gets the changed row; a fresh one
  // the whole screen.
  auto second = client.Get("/api/frame?since=" + gen);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200);
  const std::string gen2 = second->get_header_value("X-Generation");
  EXPECT_EQ(gen2, std::to_string(std::stoull(gen) + 1));
  EXPECT_EQ(second->get_header_value("X-Rows"), "5 1");
  ASSERT_EQ(second->body.size(), m.fb->line_length());
  EXPECT_EQ(le::u16(reinterpret_cast<const uint8_t*>(second->body.data()) + 2), 0xF800);
  auto whole = client.Get("/api/frame?since=0");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get_header_value("X-Rows"), "0 272");
  EXPECT_EQ(whole->body.size(), m.fb->size());

  const std::string second_gen = gen2;
  // A poll waiting for a change that never comes ends when the server stops.
  std::thread waiter([&] {
    httplib::Client c("127.0.0.1", panel.port());
    auto r = c.Get("/api/frame?since=" + second_gen);
    if (r) {
      EXPECT_EQ(r->status, 204);
    }
  });
  panel.stop();
  waiter.join();
}

}  // namespace
}  // namespace vboard
