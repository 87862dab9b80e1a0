// The panel's server side: change detection with the rows changed, the
// Host/Origin rule and the owner's token, the limits on polls, bodies and
// connections, and the HTTP face on a real socket.
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "frames.h"
#include "guard.h"
#include "long_polls.h"
#include "state.h"
#include "vboard/fb.h"
#include "vboard/le.h"
#include "vboard/machine.h"
#include "vboard/panel_server.h"

namespace vboard {
namespace {

using nlohmann::json;

// Nothing bumps the counter in this test, so each next() has to find the drawing by looking at the
// memory itself. The zero wait keeps a call that finds nothing from sleeping.
TEST(FrameWatch, NewGenerationOnlyWhenTheScreenChangesWithTheRowsThatDid) {
  Framebuffer fb(32);
  std::mutex lock;
  Changes changes;
  FrameWatch w(fb, lock, changes, std::chrono::microseconds(0));
  const FrameWatch::Frame first = w.latest();
  ASSERT_TRUE(first.memory);
  EXPECT_EQ(first.bpp, 32);
  EXPECT_EQ(first.memory->size(), fb.size());
  EXPECT_EQ(w.next(first.generation, std::chrono::milliseconds(0)).generation, first.generation);

  // A frame reports one span from the first changed row to the last, whatever the order of
  // drawing: rows 100, 140 and 120 give first row 100 and 140 - 100 + 1 = 41 rows, and rows 0 and
  // 271 give the whole 272.
  struct Case {
    std::vector<int> rows_drawn;
    int first_row, rows;
  } cases[] = {{{10}, 10, 1}, {{0, 271}, 0, 272}, {{100, 140, 120}, 100, 41}, {{271}, 271, 1}};
  uint64_t gen = first.generation;
  // Goes up with each case, since a pixel redrawn in its old colour is no change. Row 271 is drawn
  // twice, with 2 in the second case and with 4 in the last.
  uint32_t colour = 1;
  for (const Case& c : cases) {
    // The fourth pixel of the row: at 4 bytes each it starts at byte 12, which is where the checks
    // read it back.
    for (int row : c.rows_drawn) le::put32(fb.memory() + fb.line_length() * size_t(row) + 4 * 3, colour);
    const FrameWatch::Frame f = w.next(gen, std::chrono::milliseconds(0));
    // Several rows drawn between two looks make one new generation, not one per row.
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

// Both waits may start before or after the other thread acts; either order has to end them,
// because next() compares with the generation the caller holds and a stop is remembered.
TEST(FrameWatch, AWaiterWakesOnAChangeAndOnStop) {
  Framebuffer fb(16);
  std::mutex lock;
  Changes changes;
  FrameWatch w(fb, lock, changes);
  const uint64_t g = w.latest().generation;
  std::thread painter([&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      fb.memory()[0] = 0xFF;
    }
    // After the lock is released, so a waiter woken by the bump can take it and read the new
    // pixel.
    changes.bump();
  });
  // The wait is only a bound: a change must end it whatever the load.
  EXPECT_NE(w.next(g, std::chrono::hours(1)).generation, g);
  painter.join();

  const uint64_t g2 = w.latest().generation;
  std::thread stopper([&] { w.stop(); });
  // A stop is no change: the waiter gets the generation it already had.
  EXPECT_EQ(w.next(g2, std::chrono::hours(1)).generation, g2);
  stopper.join();
}

TEST(FrameWatch, ACutWaiterGetsTheFrameItHolds) {
  Framebuffer fb(16);
  std::mutex lock;
  Changes changes;
  FrameWatch w(fb, lock, changes);
  const uint64_t g = w.latest().generation;
  std::atomic<bool> cut{false};
  std::thread cutter([&] {
    // Set before the wake: a waiter woken first could find the flag still false and go back to
    // sleep for the hour.
    cut = true;
    w.wake();
  });
  EXPECT_EQ(w.next(g, std::chrono::hours(1), &cut).generation, g);
  cutter.join();
}

// A state the test sets, and how often the watch looked at it.
struct Watched {
  // Guards state and reads, which the test and the threads waiting in the watch both use.
  std::mutex m;
  MachineState state;
  int reads = 0;
  std::function<MachineState()> read() {
    // Holds a pointer to this object, so a Watched has to outlive the StateWatch that reads it;
    // the tests declare it first.
    return [this] {
      std::lock_guard<std::mutex> hold(m);
      ++reads;
      return state;
    };
  }
  int count() {
    std::lock_guard<std::mutex> hold(m);
    return reads;
  }
};

TEST(StateWatch, WaitersWakeOnAChangeAndShareOneDocument) {
  Watched w;
  // The watch never looks by itself here: only arrivals and now() do.
  Changes changes;
  // With an hour between looks, a waiter that is asleep can't get the new state by looking again
  // itself. It has to be given the document that another caller's look made.
  StateWatch states(changes, w.read(), std::chrono::hours(1));
  const StateWatch::Doc first = states.now();
  EXPECT_EQ(json::parse(*first.body)["v"], first.v);
  // Compares the pointers, not the text: an unchanged state has to hand out the very same string.
  EXPECT_EQ(states.now().body, first.body) << "a state already seen is not built again";

  // Sized before the threads start, because each one writes through a reference to its own element
  // and a growing vector would move them.
  std::vector<StateWatch::Doc> got(3);
  std::vector<std::thread> waiters;
  for (auto& g : got)
    waiters.emplace_back([&] { g = states.next(first.v, std::chrono::steady_clock::time_point::max(), nullptr); });
  while (w.count() < 2 + 3) std::this_thread::yield();  // each looked once as it came
  {
    std::lock_guard<std::mutex> hold(w.m);
    w.state.jack = 7;
  }
  // This look finds the new jack value, stores the document and pokes the counter. That poke is
  // what wakes the three waiters; the test itself bumps nothing.
  const StateWatch::Doc changed = states.now();
  for (std::thread& t : waiters) t.join();
  EXPECT_NE(changed.v, first.v);
  EXPECT_EQ(json::parse(*changed.body)["jack"], 7);
  // Pointers again: the three waiters share the one string that now() built.
  for (const auto& g : got) EXPECT_EQ(g.body, changed.body);
  // Two calls of now(), three arrivals and the last now() make 6 reads. The waiters, once woken,
  // find a new version in the stored document and add none.
  EXPECT_EQ(w.count(), 1 + 1 + 3 + 1) << "waiting while nothing changes looks at nothing";
}

TEST(StateWatch, AWaiterLooksOnlyOnceTheMachinePublishesAChange) {
  Watched w;
  Changes changes;
  // No pause between looks, so it is the missing announcement alone that keeps the waiter from
  // reading the state again.
  StateWatch states(changes, w.read(), std::chrono::milliseconds(0));
  const StateWatch::Doc first = states.now();
  StateWatch::Doc got;
  std::thread waiter([&] { got = states.next(first.v, std::chrono::steady_clock::time_point::max(), nullptr); });
  while (w.count() < 2) std::this_thread::yield();  // it looked once as it came
  {
    std::lock_guard<std::mutex> hold(w.m);
    w.state.jack = 7;
  }
  // Unannounced, the change is not looked for, however long it waits.
  std::this_thread::yield();
  // One read by now() and one by the waiter as it arrived; the new jack value has not caused a
  // third.
  EXPECT_EQ(w.count(), 2);
  changes.bump();
  waiter.join();
  EXPECT_EQ(json::parse(*got.body)["jack"], 7);
  // One bump costs one more look, and that look already finds the change the waiter returns with.
  EXPECT_EQ(w.count(), 3);
}

TEST(FrameWatch, WhileAProgramHasTheScreenMappedItsDrawingIsFoundUnannounced) {
  auto fb = std::make_shared<Framebuffer>(16);
  std::mutex lock;
  Changes changes;
  FrameWatch w(*fb, lock, changes, std::chrono::microseconds(0));
  int err = 0;
  std::unique_ptr<File> file = fb->node()->open(O_RDWR, &err);
  ASSERT_TRUE(file);
  void* p = file->mmap(nullptr, fb->size(), PROT_READ | PROT_WRITE, MAP_SHARED, 0, &err);
  ASSERT_NE(p, MAP_FAILED);
  // Taken after the mapping is made, so the frame held is the screen before the program's write.
  const uint64_t g = w.latest().generation;
  std::thread program([&] {
    std::lock_guard<std::mutex> hold(lock);
    static_cast<uint8_t*>(p)[0] = 0xFF;  // through its own mapping, no call
  });
  // Nobody bumps the counter after the write. While the mapping exists the watch has to go on
  // looking by itself, or this would sleep for the hour.
  EXPECT_NE(w.next(g, std::chrono::hours(1)).generation, g);
  program.join();
  ::munmap(p, fb->size());
}

TEST(StateWatch, ACutOrAStopEndsAWait) {
  Watched w;
  Changes changes;
  StateWatch states(changes, w.read(), std::chrono::milliseconds(1));
  const std::string v = states.now().v;
  std::atomic<bool> cut{false};
  std::thread cutter([&] {
    cut = true;
    states.wake();
  });
  // No deadline and no change of state, so the cut is the one thing that can end this wait, and
  // the version returned is the one held.
  EXPECT_EQ(states.next(v, std::chrono::steady_clock::time_point::max(), &cut).v, v);
  cutter.join();
  // Comes last because a stop is for good: a wait begun after it would end at once and show
  // nothing about the cut.
  std::thread stopper([&] { states.stop(); });
  EXPECT_EQ(states.next(v, std::chrono::steady_clock::time_point::max(), nullptr).v, v);
  stopper.join();
}

TEST(LongPolls, OneOverTheCapCutsTheOldest) {
  LongPolls polls(2);
  std::vector<std::string> woken;
  auto slot = [&](const std::string& name) {
    // Each slot notes its name when it is told to go, so woken lists the cut polls in the order
    // they were cut.
    return std::make_unique<LongPolls::Slot>(polls, [&woken, name] { woken.push_back(name); });
  };
  auto a = slot("a"), b = slot("b");
  EXPECT_TRUE(woken.empty());
  auto c = slot("c");
  EXPECT_EQ(woken, std::vector<std::string>{"a"});
  // The slot still exists but is already cut, and it no longer counts: with b and c there are 2
  // waiting, not 3.
  EXPECT_TRUE(*a->cut());
  EXPECT_FALSE(*b->cut());
  EXPECT_EQ(polls.waiting(), 2u);
  // Ending a poll that was already cut must not free a second place. b and c still fill the cap of
  // 2, so d pushes out b, now the oldest.
  a.reset();
  auto d = slot("d");
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b"}));
  // A poll that ends leaves room.
  d.reset();
  // b was cut and d is gone, which leaves c alone; e makes two, so nobody has to go.
  auto e = slot("e");
  EXPECT_EQ(woken.size(), 2u);
  EXPECT_FALSE(*c->cut());
  EXPECT_FALSE(*e->cut());
}

// The wrong tokens differ in the last digit, in the first digit, or in length by one either way,
// so a comparison that stops early or checks just a prefix fails here.
TEST(Guard, TheTokenWholeOrNothing) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool matches;
  } cases[] = {
      {token, true},
      {"0123456789abcdef0123456789abcdee", false},
      {"1123456789abcdef0123456789abcdef", false},
      {token.substr(0, 31), false},
      {token + "0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(token_matches(token, c.given), c.matches) << c.given;
  EXPECT_FALSE(token_matches("", "")) << "no token lets nobody in";
}

TEST(Guard, NewTokensAre128RandomBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string t = new_token();
    // 32 hex digits of 4 bits each make the 128 bits.
    ASSERT_EQ(t.size(), 32u);
    for (char ch : t) EXPECT_NE(std::string("0123456789abcdef").find(ch), std::string::npos) << t;
    seen.insert(t);
  }
  // Two equal tokens among eight would mean they are not random: by chance that does not happen at
  // this length.
  EXPECT_EQ(seen.size(), 8u);
}

// The name has to match whole: 81234 begins with 8123, and the x in front makes another name.
// Browsers don't keep cookies apart by port, so two boards' cookies can arrive in one header. A
// cookie that is missing or has no "=" gives an empty value.
TEST(Guard, TheCookieByItsName) {
  struct Case {
    std::string header, value;
  } cases[] = {
      {"vboard_panel_8123=abc", "abc"},
      {"a=1; vboard_panel_8123=abc; b=2", "abc"},
      {"vboard_panel_81234=abc", ""},
      {"xvboard_panel_8123=abc", ""},
      {"vboard_panel_8124=abc; vboard_panel_8123=def", "def"},
      {"vboard_panel_8123", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cookie_value(c.header, "vboard_panel_8123"), c.value) << c.header;
}

TEST(Guard, OnlyTheServedLoopbackAddress) {
  const std::string good_origin = "http://127.0.0.1:8123", evil = "http://evil.example";
  const std::string other_port = "http://127.0.0.1:8124", https = "https://127.0.0.1:8123";
  struct Case {
    std::string host;
    // Null stands for a request without an Origin header, which is let through if its host is
    // right. An origin that is given has to match in scheme, address and port.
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
  // The host is compared as a whole with the address and port served: localhost is refused
  // although it means the same machine, and so is port 81234, which merely begins with 8123.
  for (const Case& c : cases)
    EXPECT_EQ(panel_request_allowed(8123, c.host, c.origin), c.allowed) << c.host << " " << (c.origin ? *c.origin : "-");
}

// What every answer carries, refusals too.
void expect_unframeable(const httplib::Headers& h, const std::string& what) {
  // A missing header reads as an empty string, so the checks below fail with the request's name
  // instead of reading past the end of the map.
  auto value = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  EXPECT_EQ(value("X-Frame-Options"), "DENY") << what;
  EXPECT_NE(value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos) << what;
  EXPECT_NE(value("Content-Security-Policy").find("default-src 'self'"), std::string::npos) << what;
  EXPECT_EQ(value("X-Content-Type-Options"), "nosniff") << what;
}

// A connection of our own, for what a client library would not send.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A socket that could not be made leaves connected_ false, and callers check that before they
    // rely on the connection.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; without it
    // SIGPIPE would end the whole test program. A partial send counts as a failure too.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything until the server closes the connection.
  std::string until_closed() {
    // Blocks until recv gives 0 or an error, so it suits just those requests after which the
    // server hangs up.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A machine with its panel on a real port and a client that already carries the owner's cookie.
// Tests that need other credentials make a client of their own or override the headers.
class PanelHttp : public ::testing::Test {
 protected:
  explicit PanelHttp(const PanelServer::Limits& limits = {})
      : panel(m, lock, {}, limits), client("127.0.0.1", panel.port()) {
    client.set_default_headers({{"Cookie", cookie()}});
  }

  std::string cookie() const { return "vboard_panel_" + std::to_string(panel.port()) + "=" + panel.token(); }

  httplib::Result post(const std::string& path, const std::string& body) {
    return client.Post(path.c_str(), body, "application/json");
  }
  json state() {
    auto r = client.Get("/api/state");
    EXPECT_TRUE(r);
    // Without an answer the test is marked failed and gets a null value, rather than reading
    // through an empty result.
    return r ? json::parse(r->body) : json();
  }

  // The order matters: the panel uses the machine and the lock, and the client needs the panel's
  // port, so they are built in this order and destroyed in the reverse.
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
    // The page and the API both, since the rule has to hold before any route is chosen.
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
  // The status alone would not show whether the key had been pressed before the refusal.
  EXPECT_EQ(m.soc.keys(), 0);
}

TEST_F(PanelHttp, ActionsReachTheModels) {
  ASSERT_EQ(post("/api/key", R"({"name":"power","down":true})")->status, 200);
  ASSERT_EQ(post("/api/key", R"({"name":"up","down":true})")->status, 200);
  // The second press adds its bit to the first, and the release below clears just its own, leaving
  // up held.
  EXPECT_EQ(m.soc.keys(), key::kPower | key::kUp);
  ASSERT_EQ(post("/api/key", R"({"name":"power","down":false})")->status, 200);
  EXPECT_EQ(m.soc.keys(), key::kUp);

  ASSERT_EQ(post("/api/battery", R"({"value":612})")->status, 200);
  ASSERT_EQ(post("/api/jack", R"({"status":3})")->status, 200);
  // Names one of the two MCU values; the other has to stay as it was, which the power_off check
  // below shows.
  ASSERT_EQ(post("/api/mcu", R"({"ac_in":false})")->status, 200);
  const json s = state();
  EXPECT_EQ(s["battery"], 612);
  EXPECT_EQ(s["jack"], 3);
  EXPECT_EQ(s["mcu"]["ac_in"], false);
  EXPECT_EQ(s["mcu"]["power_off"], false) << "read back from the model, as it started";
  // The list follows the device's own key order, where up has index 3.
  EXPECT_EQ(s["keys"][3]["name"], "up");
  EXPECT_EQ(s["keys"][3]["down"], true);
}

TEST_F(PanelHttp, APenPressIsSampledThroughThePanel) {
  // The factory panel puts these display points at these raw values.
  ASSERT_EQ(post("/api/pen", R"({"event":"down","x":465,"y":136})")->status, 200);
  {
    // The held pen's samples come on the machine's clock.
    std::lock_guard<std::mutex> hold(lock);
    // Enough time for the three move records expected below. The block then frees the lock, so
    // that the next request isn't left waiting for this thread.
    m.clock.pass(30'000'000);
  }
  ASSERT_EQ(post("/api/pen", R"({"event":"up","x":240,"y":257})")->status, 200);
  std::lock_guard<std::mutex> hold(lock);
  int err = 0;
  auto f = m.ts->node()->open(0, &err);
  // The checks use the first three little-endian words of each 16-byte record: the kind, then x
  // and y, of which the low 12 bits are compared.
  uint8_t rec[16];
  std::vector<std::array<uint32_t, 3>> got;
  while (f->read(rec, sizeof rec) == 16) got.push_back({le::u32(rec), le::u32(rec + 4) & 0xfff, le::u32(rec + 8) & 0xfff});
  using R = std::array<uint32_t, 3>;
  // Display point 465,136 comes out as raw 967,523, and the moves repeat it because the pen was
  // held still. The release was posted at 240,257 and reports its own place, 512,931.
  EXPECT_EQ(got, (std::vector<R>{{TouchDriver::kPenDown, 967, 523},
                                 {TouchDriver::kPenMove, 967, 523},
                                 {TouchDriver::kPenMove, 967, 523},
                                 {TouchDriver::kPenMove, 967, 523},
                                 {TouchDriver::kPenUp, 512, 931}}));
}

// Many of these numbers would turn into valid ones if narrowed before the range check: 4294967296
// is 2^32 and would become 0 in the jack's 32 bits, and the lowest 64-bit value would become
// battery 0. 40000 is over the 32767 of 16 bits, and 4096 is one past the 12-bit raw range. The
// pen's "up" is refused because no press before it was accepted.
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
      {"/api/pen", R"({"event":"down","x":1.5,"y":1})", 400},
      {"/api/pen", R"({"event":"down","x":1e30,"y":1})", 400},
      {"/api/pen", R"({"event":"down","x":18446744073709551615,"y":1})", 400},
      {"/api/pen", R"({"event":"down","x":4096,"y":1,"raw":true})", 400},
      {"/api/pen", R"({"event":"up","x":1,"y":1})", 400},
      {"/api/battery", R"({"value":40000})", 400},
      {"/api/battery", R"({"value":"1"})", 400},
      {"/api/battery", R"({"value":-9223372036854775808})", 400},
      {"/api/jack", R"({"status":-1})", 400},
      {"/api/jack", R"({"status":4294967296})", 400},
      {"/api/jack", R"({"status":18446744073709551615})", 400},
      {"/api/host/nothing", "{}", 404},
  };
  for (const Case& c : cases) {
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
  }
  // The models are looked at as well, since a refusal must not leave half an action behind.
  EXPECT_EQ(m.soc.keys(), 0);
  EXPECT_EQ(m.ts->pending(), 0u);
  EXPECT_EQ(m.ts->battery(), 800) << "as it started";
  EXPECT_EQ(m.jack->status(), 0u);
}

TEST_F(PanelHttp, FramesComeOnChangeAndStopEndsAWait) {
  auto first = client.Get("/api/frame?since=0");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->body.size(), m.fb->size());
  EXPECT_EQ(first->get_header_value("X-Bpp"), "16");
  // The first row and the number of rows. A page that holds no generation gets all 272.
  EXPECT_EQ(first->get_header_value("X-Rows"), "0 272");
  const std::string gen = first->get_header_value("X-Generation");
  {
    std::lock_guard<std::mutex> hold(lock);
    // The second 16-bit pixel of row 5. The answer below carries that row alone, so there the
    // pixel is at byte 2.
    le::put16(m.fb->memory() + m.fb->line_length() * 5 + 2, 0xF800);
  }
  m.changes.bump();  // as a host that draws publishes it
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
    // A client of its own, because this request is still out while the test stops the server.
    httplib::Client c("127.0.0.1", panel.port());
    auto r = c.Get("/api/frame?since=" + second_gen, {{"Cookie", cookie()}});
    // The stop may win the race and leave the request without an answer, which is fine; if one
    // comes it has to say that nothing changed.
    if (r) {
      EXPECT_EQ(r->status, 204);
    }
  });
  panel.stop();
  waiter.join();
}

// Tries each kind of credentials on each route, an unknown path among them, so that a refusal
// doesn't tell which paths exist.
TEST_F(PanelHttp, EveryRouteWantsTheOwnersToken) {
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  } routes[] = {
      {"GET", "/", nullptr},
      {"GET", "/panel.js", nullptr},
      {"GET", "/panel.css", nullptr},
      {"GET", "/api/state", nullptr},
      {"GET", "/api/state?wait=1", nullptr},
      {"GET", "/api/frame?since=0", nullptr},
      {"GET", "/api/events", nullptr},
      {"GET", "/api/events.jsonl", nullptr},
      {"GET", "/api/screenshot.png", nullptr},
      {"GET", "/no/such/page", nullptr},
      {"POST", "/api/key", R"({"name":"left","down":true})"},
      {"POST", "/api/pen", R"({"event":"down","x":10,"y":10})"},
      {"POST", "/api/mcu", R"({"ac_in":false,"power_off":true})"},
      {"POST", "/api/battery", R"({"value":1})"},
      {"POST", "/api/jack", R"({"status":5})"},
      {"POST", "/api/host/fill", "{}"},
      {"POST", "/api/record/start", "{}"},
      {"POST", "/api/record/stop", "{}"},
      {"GET", "/api/record/recording.scenario", nullptr},
  };
  const std::string name = "vboard_panel_" + std::to_string(panel.port());
  // The token reversed: the right length and the right characters, so that only a comparison of
  // the order can refuse it.
  const std::string wrong = std::string(panel.token().rbegin(), panel.token().rend());
  struct Credentials {
    const char* what;
    httplib::Headers headers;
    std::string query;
    bool allowed;
  } credentials[] = {
      {"none", {}, "", false},
      {"a wrong token", {}, "token=" + wrong, false},
      {"a wrong cookie", {{"Cookie", name + "=" + wrong}}, "", false},
      {"the token under another board's name", {{"Cookie", "vboard_panel_1=" + panel.token()}}, "", false},
      {"an empty token", {}, "token=", false},
      {"the cookie", {{"Cookie", cookie()}}, "", true},
      {"the token", {}, "token=" + panel.token(), true},
  };
  // In a lambda so that the lock is free again before the first request goes out.
  const MachineState before = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return read_state(m);
  }();
  // Has no default headers; the fixture's client would send the cookie along with each of the
  // wrong credentials.
  httplib::Client bare("127.0.0.1", panel.port());
  // The refused kinds come first in the table. The allowed ones really press keys and change
  // values, after which the machine would no longer equal the state saved before.
  for (const Credentials& c : credentials) {
    for (const Route& r : routes) {
      std::string path = r.path;
      // Some paths already have a query, and there the token has to be joined with an ampersand.
      if (!c.query.empty()) path += (path.find('?') == std::string::npos ? "?" : "&") + c.query;
      const std::string what = std::string(r.method) + " " + path + " with " + c.what;
      auto res = std::string(r.method) == "GET" ? bare.Get(path.c_str(), c.headers)
                                                : bare.Post(path.c_str(), c.headers, r.body, "application/json");
      // With good credentials any status but 403 will do, as some routes still have reason to
      // refuse, such as the unknown page.
      ASSERT_TRUE(res) << what;
      if (c.allowed)
        EXPECT_NE(res->status, 403) << what;
      else
        EXPECT_EQ(res->status, 403) << what;
      expect_unframeable(res->headers, what);
    }
    if (!c.allowed) {
      std::lock_guard<std::mutex> hold(lock);
      EXPECT_EQ(read_state(m), before) << "a refused request changed the machine, with " << c.what;
    }
  }
}

TEST_F(PanelHttp, TheFirstLoadTradesTheTokenForACookie) {
  httplib::Client bare("127.0.0.1", panel.port());
  // The client doesn't follow redirects unless told to, so the 303 and its cookie can be seen
  // here.
  auto first = bare.Get(("/?token=" + panel.token()).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/") << "the token leaves the address bar";
  expect_unframeable(first->headers, "the first load");
  const std::string set = first->get_header_value("Set-Cookie");
  // The part before the first semicolon is the name and value, just what a browser sends back; the
  // attributes come after it.
  EXPECT_EQ(set.substr(0, set.find(';')), cookie());
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(set.find(attribute), std::string::npos) << set;

  // The cookie alone is enough from here on, with no token in the address.
  auto page = bare.Get("/", {{"Cookie", set.substr(0, set.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // A prefix test, so that a charset may follow the type.
  EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  auto guess = bare.Get("/?token=00000000000000000000000000000000");
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->status, 403);
  // A wrong token must not be traded for a cookie.
  EXPECT_FALSE(guess->has_header("Set-Cookie"));
}

TEST_F(PanelHttp, BodiesOverTheLimitAreRefusedUnread) {
  // Left open, without the blank line that ends a head, so that each case can add its own length
  // header and body.
  const std::string head = "POST /api/key HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port()) +
                           "\r\nCookie: " + cookie() + "\r\nContent-Type: application/json\r\n";
  // A JSON object of exactly the limit's size, padded with spaces.
  auto object = [](size_t size) {
    std::string j = R"({"name":"up","down":true})";
    // Puts the spaces right after the brace, where JSON allows them. The object has 25 characters,
    // so a size of 4096 takes 4071 spaces; a size under 25 would wrap around.
    return j.insert(1, size - j.size(), ' ');
  };
  // The limit is 4096 bytes. The first case announces 256 MiB and sends none of it, so the answer
  // has to come from the length alone. A chunked body gives no length in advance and is refused
  // for that, although its one chunk, hex 1000, is just 4096 bytes.
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a length of 256 MiB, no body sent", head + "Content-Length: 268435456\r\n\r\n", 413},
      {"one byte over", head + "Content-Length: 4097\r\n\r\n" + object(4097), 413},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, ' ') + "\r\n", 411},
      {"no length", head + "\r\n" + object(100), 411},
      {"a length that is no number", head + "Content-Length: 12a\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    Raw raw(panel.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.request)) << c.what;
    // Refused, and the connection ends: nothing more of it is read.
    const std::string answer = raw.until_closed();
    // "HTTP/1.1 " and three digits are 12 characters.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos) << c.what;
  }
  EXPECT_EQ(m.soc.keys(), 0);

  // The limit itself is still allowed, and the key shows that the padded object was read and acted
  // on.
  auto at_limit = post("/api/key", object(4096));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(m.soc.keys(), key::kUp);
}

TEST_F(PanelHttp, AHeadThatNeverEndsIsCutOff) {
  Raw raw(panel.port());
  ASSERT_TRUE(raw.connected());
  // Opens a header line and never ends it, so the server can't tell from the syntax when to stop
  // reading.
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nX-Long: "));
  // Loopback's buffers hold a few MiB; the server must stop taking long before 64.
  const std::string chunk(64 * 1024, 'a');
  size_t sent = 0;
  while (sent < (64u << 20) && raw.send(chunk)) sent += chunk.size();
  // The loop ended because a send failed, not because all 1024 chunks of 64 KiB went through.
  EXPECT_LT(sent, 64u << 20);
  // Cutting that connection off must not have stopped the server for others.
  auto r = client.Get("/api/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// 200 connections that never complete a request: half send nothing, half an endless head. A server
// that gave each one a thread from a small pool would have none left for the owner.
TEST_F(PanelHttp, IdleAndSlowConnectionsDoNotStopTheOwner) {
  constexpr int kSilent = 100, kSlow = 100;
  std::vector<std::unique_ptr<Raw>> silent, slow;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<Raw>(panel.port()));
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Raw>(panel.port()));
    slow.back()->send("GET /api/state HTTP/1.1\r\nX-Slow: ");
  }
  for (const auto& r : silent) ASSERT_TRUE(r->connected());
  // The slow ones go on adding to their heads, a byte at a time, as long
  // as the owner's request is out.
  std::atomic<bool> answered{false};
  // However long the machine takes: only an answer ends this.
  client.set_read_timeout(3600, 0);
  std::thread feeder([&] {
    while (!answered) {
      // The result is ignored, since the server may have closed some of these by now.
      for (const auto& r : slow) r->send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto r = client.Get("/api/state");
  // Set and joined before the answer is checked: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable would end the program.
  answered = true;
  feeder.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

class PanelPolls : public PanelHttp {
 protected:
  PanelPolls() : PanelHttp(limits()) {}
  // Static because it runs before the base class is built, when there is no object to call it on.
  static PanelServer::Limits limits() {
    PanelServer::Limits l;
    l.long_polls = 2;
    l.long_poll = std::chrono::hours(1);  // only the cap or a stop ends a wait here
    return l;
  }

  // A long poll on a connection of its own, from a thread.
  struct Poll {
    // Atomic because tests read it while the thread may still run. It is set last; the plain
    // fields are read after the join.
    std::atomic<bool> done{false};
    int status = -1;  // -1: no answer
    std::string body, generation;
    bool hold_off = false;  // told to wait before it asks again
    std::thread thread;
  };
  // Returns once the panel counts waiting_after polls, so while there is room the polls arrive in
  // the order they were started, and which one is the oldest is certain.
  std::unique_ptr<Poll> start(const std::string& path, size_t waiting_after) {
    auto p = std::make_unique<Poll>();
    // A plain pointer to the heap object, which stays where it is when the unique_ptr is handed to
    // the caller.
    p->thread = std::thread([this, path, q = p.get()] {
      httplib::Client c("127.0.0.1", panel.port());
      c.set_read_timeout(3600, 0);
      if (auto r = c.Get(path.c_str(), {{"Cookie", cookie()}})) {
        q->status = r->status;
        q->body = r->body;
        q->generation = r->get_header_value("X-Generation");
        q->hold_off = r->has_header("Retry-After");
      }
      q->done = true;
    });
    while (panel.long_polls() != waiting_after) std::this_thread::yield();
    return p;
  }
};

TEST_F(PanelPolls, OneOverTheCapAnswersTheOldest) {
  const json s = state();
  auto f = client.Get("/api/frame?since=0");
  ASSERT_TRUE(f);
  const std::string v = s["v"], gen = f->get_header_value("X-Generation");
  const std::string state_poll = "/api/state?wait=1&v=" + v, frame_poll = "/api/frame?since=" + gen;

  auto a = start(state_poll, 1);
  auto b = start(frame_poll, 2);
  // The count is 2 before and after this poll arrives, so it can't show the arrival; the join of a
  // does, since a ends only when it is crowded out.
  auto c = start(state_poll, 2);  // a goes
  a->thread.join();
  ASSERT_EQ(a->status, 200);
  EXPECT_EQ(json::parse(a->body)["v"], v) << "answered with the state it holds";
  EXPECT_TRUE(a->hold_off);
  EXPECT_FALSE(b->done);
  EXPECT_FALSE(c->done);

  auto d = start(frame_poll, 2);  // b goes
  b->thread.join();
  // Unlike a state poll, which repeats its document, a frame poll that ends without a change sends
  // no frame, just the generation it holds.
  EXPECT_EQ(b->status, 204);
  EXPECT_EQ(b->generation, gen);
  EXPECT_TRUE(b->hold_off);
  EXPECT_FALSE(c->done);
  EXPECT_FALSE(d->done);

  // A poll answered at once takes no place among the waiting.
  auto now = client.Get("/api/state?wait=1&v=old");
  // No state has the version "old", so this one never had to wait, and c and d keep their places.
  ASSERT_TRUE(now);
  EXPECT_EQ(panel.long_polls(), 2u);
  EXPECT_FALSE(c->done);

  // Ends both waits in the same way as a cut but without Retry-After.
  panel.stop();
  c->thread.join();
  d->thread.join();
  EXPECT_EQ(c->status, 200);
  EXPECT_EQ(d->status, 204);
  EXPECT_FALSE(c->hold_off || d->hold_off) << "only a poll crowded out is told to wait";
}

}  // namespace
}  // namespace vboard
