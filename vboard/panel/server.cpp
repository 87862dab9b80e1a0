// The panel's HTTP side: the page, one state document, the frames, the
// record of events and a few actions, each touching the machine only under
// its host's lock (the record, which has a lock of its own, without it).
// Long polls (state, frames) end on a change, after a while without one,
// when newer ones crowd them out, or when the server stops.
#include "vboard/panel_server.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "bounded_server.h"
#include "frames.h"
#include "guard.h"
#include "long_polls.h"
#include "panel_page.h"
#include "recorder.h"
#include "state.h"
#include "vboard/machine.h"
#include "vboard/png.h"

namespace vboard {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The most often a changing board's state is looked at.
constexpr auto kStateLook = 10ms;
// The most events one page of the record holds.
constexpr size_t kEventPage = 2000;
const std::string kFullNote =
    "the recording reached " + std::to_string(Recorder::kMaxSteps) + " steps and stopped by itself";

void send_json(httplib::Response& res, const json& j) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(j.dump(), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(json{{"error", why}}.dump(), "application/json");
}

uint64_t number_param(const httplib::Request& req, const char* name, uint64_t otherwise) {
  if (!req.has_param(name)) return otherwise;
  try {
    return std::stoull(req.get_param_value(name));
  } catch (const std::exception&) {
    return otherwise;
  }
}

bool pen_event(const std::string& name, PenEvent* e) {
  static const std::pair<const char*, PenEvent> kNames[] = {
      {"down", PenEvent::kDown}, {"move", PenEvent::kMove}, {"up", PenEvent::kUp}};
  for (const auto& [n, v] : kNames)
    if (name == n) {
      *e = v;
      return true;
    }
  return false;
}

// A whole number from the body, saturated to what a long long holds; "" or
// why not.
std::string integer(const json& body, const char* name, long long* v) {
  const json& j = body.at(name);
  if (j.is_number_unsigned()) {
    *v = j.get<uint64_t>() > uint64_t(LLONG_MAX) ? LLONG_MAX : j.get<long long>();
    return "";
  }
  if (!j.is_number_integer()) return std::string(name) + " is a whole number";
  *v = j.get<long long>();
  return "";
}

// A long poll answered to make room for a newer one: its page had better
// wait a while before it asks again, or the pages would take turns
// crowding each other out as fast as they can ask.
void crowded(httplib::Response& res) {
  res.set_header("Retry-After", "1");
}

// Sent with every answer, refusals too: no page of another site may frame
// this one (a click there would press keys here), and the page runs only
// its own script and style files.
const httplib::Headers kHeaders = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

}  // namespace

struct PanelServer::Impl {
  Impl(Machine& machine, std::mutex& lock, Actions acts, const Limits& lims, Recording rec)
      : m(machine),
        machine_lock(lock),
        actions(std::move(acts)),
        limits(lims),
        recording(std::move(rec)),
        frames(*machine.fb, lock, machine.changes),
        states(
            machine.changes,
            [this] {
              std::lock_guard<std::mutex> hold(machine_lock);
              MachineState s = read_state(m);
              s.record = record_state();
              return s;
            },
            kStateLook),
        polls(lims.long_polls) {}

  Machine& m;
  std::mutex& machine_lock;
  Actions actions;
  const Limits limits;
  const Recording recording;
  const std::string token = new_token();
  FrameWatch frames;
  StateWatch states;
  LongPolls polls;
  BoundedServer svr;
  int port = -1;
  std::thread listener;
  std::atomic<bool> listen_returned{false};
  bool stopped = false;

  // The recording going on, its folder, and what the page shows of the
  // last one (under machine_lock).
  std::unique_ptr<Recorder> recorder;
  std::string recorder_dir;
  RecordState record;
  std::string saved_scenario;

  void routes();
  // Host, Origin and the token; the first load trades the token for a cookie.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res);
  void state(const httplib::Request& req, httplib::Response& res);
  void frame(const httplib::Request& req, httplib::Response& res);
  // Parses the body, runs fn under the machine lock, answers the state.
  void act(const httplib::Request& req, httplib::Response& res, const std::function<std::string(const json&)>& fn);
  // Under machine_lock: a step for the recording going on, if any, at the
  // present instant of the machine's clock.
  template <typename F>
  void noted(F f) {
    if (recorder) f(*recorder, m.clock.now());
  }
  RecordState record_state() const;  // under machine_lock
  void start_recording(httplib::Response& res);
  // Writes the recording going on and ends it; "" or what went wrong.
  // Without machine_lock.
  std::string save_recording(const std::string& note);
  void screenshot(httplib::Response& res);
  void stop();
};

void PanelServer::Impl::state(const httplib::Request& req, httplib::Response& res) {
  // v is the version the page holds; wait=1 waits for another one.
  const std::string held = req.has_param("v") ? req.get_param_value("v") : "";
  StateWatch::Doc d = states.now();
  if (number_param(req, "wait", 0) != 0 && d.v == held) {
    LongPolls::Slot slot(polls, [this] { states.wake(); });
    d = states.next(held, std::chrono::steady_clock::now() + limits.long_poll, slot.cut());
    if (*slot.cut()) crowded(res);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(*d.body, "application/json");
}

void PanelServer::Impl::frame(const httplib::Request& req, httplib::Response& res) {
  const uint64_t since = number_param(req, "since", 0);
  FrameWatch::Frame f = frames.next(since, 0ms);
  if (f.generation == since && f.memory) {
    LongPolls::Slot slot(polls, [this] { frames.wake(); });
    f = frames.next(since, limits.long_poll, slot.cut());
    if (*slot.cut()) crowded(res);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Generation", std::to_string(f.generation));
  if (f.generation == since || !f.memory) {
    res.status = 204;
    return;
  }
  // A page holding the generation before gets the rows that changed; any
  // other gets the whole screen. Rows as stored, at the screen's depth.
  const bool delta = since + 1 == f.generation;
  const int first = delta ? f.first_row : 0, rows = delta ? f.rows : Framebuffer::kHeight;
  const size_t line = f.memory->size() / Framebuffer::kHeight;
  res.set_header("X-Bpp", std::to_string(f.bpp));
  res.set_header("X-Rows", std::to_string(first) + " " + std::to_string(rows));
  std::shared_ptr<const std::string> memory = f.memory;
  const size_t begin = size_t(first) * line;
  res.set_content_provider(size_t(rows) * line, "application/octet-stream",
                           [memory, begin](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(memory->data() + begin + offset, length);
                             return true;
                           });
}

void PanelServer::Impl::act(const httplib::Request& req, httplib::Response& res,
                            const std::function<std::string(const json&)>& fn) {
  json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return fail(res, 400, "body is not a JSON object");
  std::string error;
  bool full = false;
  {
    std::lock_guard<std::mutex> hold(machine_lock);
    try {
      error = fn(body);
    } catch (const json::exception& e) {
      error = e.what();
    }
    full = recorder && recorder->full();
  }
  if (full) save_recording(kFullNote);
  m.changes.bump();
  if (!error.empty()) return fail(res, 400, error);
  send_json(res, json{{"ok", true}});
}

void PanelServer::Impl::screenshot(httplib::Response& res) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t(Framebuffer::kWidth) * Framebuffer::kHeight * 3);
  std::string shot, dir;
  bool full = false;
  {
    std::lock_guard<std::mutex> hold(machine_lock);
    for (int y = 0; y < Framebuffer::kHeight; ++y)
      for (int x = 0; x < Framebuffer::kWidth; ++x) {
        const uint32_t c = m.fb->rgb(x, y);
        rgb.insert(rgb.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
      }
    // While recording, the screen as it is now is what the scenario expects.
    if (recorder) {
      shot = recorder->screenshot(m.clock.now());
      dir = recorder_dir;
      full = recorder->full();
      if (shot.empty() && !full)
        record.note = "a recording holds at most " + std::to_string(Recorder::kMaxScreenshots) +
                      " screenshots: the last one is not in it";
    }
  }
  const std::vector<uint8_t> png = encode_png(Framebuffer::kWidth, Framebuffer::kHeight, rgb.data());
  std::string body(png.begin(), png.end());
  // Written before the answer, so the file is there once the download is.
  if (!shot.empty()) {
    const std::string error = write_file(dir + "/" + shot + ".png", body);
    if (!error.empty()) {
      std::lock_guard<std::mutex> hold(machine_lock);
      record.note = error;
    }
  }
  if (full) save_recording(kFullNote);
  m.changes.bump();
  res.set_header("Content-Disposition", "attachment; filename=\"" + (shot.empty() ? "screen" : shot) + ".png\"");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "image/png");
}

RecordState PanelServer::Impl::record_state() const {
  RecordState r = record;
  r.available = !recording.dir.empty();
  if (recorder) {
    r.recording = true;
    r.steps = recorder->steps();
    r.screenshots = recorder->screenshots();
    r.path = recorder_dir;
  }
  return r;
}

void PanelServer::Impl::start_recording(httplib::Response& res) {
  if (recording.dir.empty()) return fail(res, 409, "this panel was given no directory for recordings");
  {
    std::lock_guard<std::mutex> hold(machine_lock);
    if (recorder) return fail(res, 409, "already recording");
  }
  // Neither the host's list nor the disk is worth holding up the board for.
  const std::vector<std::vector<std::string>> programs =
      recording.programs ? recording.programs() : std::vector<std::vector<std::string>>{};
  std::string dir, error;
  if (!new_recording_folder(recording.dir, &dir, &error)) return fail(res, 500, error);
  {
    std::lock_guard<std::mutex> hold(machine_lock);
    if (recorder) {
      ::rmdir(dir.c_str());
      return fail(res, 409, "already recording");
    }
    const int64_t t = m.clock.now();
    recorder = std::make_unique<Recorder>(t);
    recorder->board(m.options);
    recorder->found(t, read_state(m));
    for (const std::vector<std::string>& argv : programs) recorder->start(t, argv);
    recorder_dir = dir;
    record = RecordState{};
  }
  m.changes.bump();
  send_json(res, json{{"ok", true}, {"path", dir}});
}

std::string PanelServer::Impl::save_recording(const std::string& note) {
  std::unique_ptr<Recorder> r;
  std::string dir;
  {
    std::lock_guard<std::mutex> hold(machine_lock);
    if (!recorder) return "";
    r = std::move(recorder);
    dir = recorder_dir;
  }
  const std::string error = write_file(dir + "/" + kScenarioFile, r->text());
  {
    std::lock_guard<std::mutex> hold(machine_lock);
    // A recording started meanwhile shows its own.
    if (!recorder) {
      record.path = dir;
      record.steps = r->steps();
      record.screenshots = r->screenshots();
      record.saved = error.empty();
      record.note = error.empty() ? note : error;
      if (error.empty()) saved_scenario = r->text();
    }
  }
  m.changes.bump();
  return error;
}

httplib::Server::HandlerResponse PanelServer::Impl::guard(const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  const std::string host = req.get_header_value("Host");
  const bool has_origin = req.has_header("Origin");
  const std::string origin = req.get_header_value("Origin");
  if (!panel_request_allowed(port, host, has_origin ? &origin : nullptr)) {
    fail(res, 403, "the panel answers only to http://127.0.0.1:" + std::to_string(port));
    return R::Handled;
  }
  // Cookies are kept per host, not per port: each board its own name.
  const std::string cookie = "vboard_panel_" + std::to_string(port);
  const bool in_query = req.has_param("token") && token_matches(token, req.get_param_value("token"));
  if (in_query && req.method == "GET" && req.path == "/") {
    // The first load: the token goes into the cookie and out of the
    // address bar, and the page's own requests carry the cookie.
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    return R::Handled;
  }
  if (in_query || token_matches(token, cookie_value(req.get_header_value("Cookie"), cookie))) return R::Unhandled;
  fail(res, 403, "open the panel at the address with the token its board printed");
  return R::Handled;
}

void PanelServer::Impl::routes() {
  svr.set_default_headers(kHeaders);
  svr.set_guard([this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
  for (const PageFile& f : kPageFiles) {
    svr.Get(f.path, [&f](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(f.body, f.type);
    });
  }
  svr.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) { state(req, res); });
  svr.Get("/api/frame", [this](const httplib::Request& req, httplib::Response& res) { frame(req, res); });
  // Neither takes the machine lock (see state.h). The download goes out a
  // page at a time, so a long record is never one string in memory.
  svr.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    const size_t since = number_param(req, "since", 0);
    const size_t limit = std::min<uint64_t>(number_param(req, "limit", 500), kEventPage);
    send_json(res, events_since(m.log, since, limit));
  });
  svr.Get("/api/events.jsonl", [this](const httplib::Request&, httplib::Response& res) {
    auto next = std::make_shared<size_t>(0);
    const size_t end = m.log.total();
    res.set_header("Content-Disposition", "attachment; filename=\"events.jsonl\"");
    res.set_chunked_content_provider("application/x-ndjson", [this, next, end](size_t, httplib::DataSink& sink) {
      const std::string lines = events_jsonl(m.log, next.get(), end);
      if (lines.empty()) {
        sink.done();
        return true;
      }
      return sink.write(lines.data(), lines.size());
    });
  });
  svr.Get("/api/screenshot.png", [this](const httplib::Request&, httplib::Response& res) { screenshot(res); });
  svr.Post("/api/record/start", [this](const httplib::Request&, httplib::Response& res) { start_recording(res); });
  svr.Post("/api/record/stop", [this](const httplib::Request&, httplib::Response& res) {
    std::string dir;
    {
      std::lock_guard<std::mutex> hold(machine_lock);
      if (!recorder) return fail(res, 409, "not recording");
      dir = recorder_dir;
    }
    const std::string error = save_recording("");
    if (!error.empty()) return fail(res, 500, error);
    send_json(res, json{{"ok", true}, {"path", dir}});
  });
  svr.Get("/api/record/recording.scenario", [this](const httplib::Request&, httplib::Response& res) {
    std::string text;
    {
      std::lock_guard<std::mutex> hold(machine_lock);
      if (!record.saved) return fail(res, 404, "no recording saved yet");
      text = saved_scenario;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"recording.scenario\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, "text/plain; charset=utf-8");
  });
  svr.Post("/api/key", [this](const httplib::Request& req, httplib::Response& res) {
    act(req, res, [this](const json& b) {
      const std::string name = b.at("name").get<std::string>();
      const bool down = b.at("down").get<bool>();
      const std::string error = m.hands.key(name, down);
      if (error.empty()) noted([&](Recorder& r, int64_t t) { r.key(t, name, down); });
      return error;
    });
  });
  svr.Post("/api/pen", [this](const httplib::Request& req, httplib::Response& res) {
    act(req, res, [this](const json& b) -> std::string {
      const std::string event = b.at("event").get<std::string>();
      PenEvent e;
      if (!pen_event(event, &e)) return "event is down, move or up";
      long long x, y;
      std::string error = integer(b, "x", &x);
      if (error.empty()) error = integer(b, "y", &y);
      if (!error.empty()) return error;
      // Anything past an int is off the LCD all the same.
      const auto clamp = [](long long v) { return int(std::clamp<long long>(v, INT_MIN, INT_MAX)); };
      const bool raw = b.value("raw", false);
      error = m.hands.pen(e, clamp(x), clamp(y), raw);
      if (error.empty()) noted([&](Recorder& r, int64_t t) { r.pen(t, e, int(x), int(y), raw); });
      return error;
    });
  });
  svr.Post("/api/mcu", [this](const httplib::Request& req, httplib::Response& res) {
    act(req, res, [this](const json& b) -> std::string {
      if (b.contains("ac_in")) {
        const bool in = b.at("ac_in").get<bool>();
        m.hands.ac_in(in);
        noted([&](Recorder& r, int64_t t) { r.ac_in(t, in); });
      }
      if (b.contains("power_off")) {
        const bool off = b.at("power_off").get<bool>();
        m.hands.power_off(off);
        noted([&](Recorder& r, int64_t t) { r.power_off(t, off); });
      }
      return "";
    });
  });
  svr.Post("/api/battery", [this](const httplib::Request& req, httplib::Response& res) {
    act(req, res, [this](const json& b) -> std::string {
      long long v;
      std::string error = integer(b, "value", &v);
      const long reading = long(std::clamp<long long>(v, LONG_MIN, LONG_MAX));
      if (error.empty()) error = m.hands.battery(reading);
      if (error.empty()) noted([&](Recorder& r, int64_t t) { r.battery(t, reading); });
      return error;
    });
  });
  svr.Post("/api/jack", [this](const httplib::Request& req, httplib::Response& res) {
    act(req, res, [this](const json& b) -> std::string {
      long long v;
      std::string error = integer(b, "status", &v);
      if (error.empty()) error = m.hands.jack(v);
      if (error.empty()) noted([&](Recorder& r, int64_t t) { r.jack(t, v); });
      return error;
    });
  });
  svr.Post(R"(/api/host/([a-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto it = actions.find(req.matches[1]);
    if (it == actions.end()) return fail(res, 404, "no such host action");
    std::string out;
    {
      std::lock_guard<std::mutex> hold(machine_lock);
      out = it->second(req.body);
    }
    m.changes.bump();
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
  });
}

void PanelServer::Impl::stop() {
  if (stopped) return;
  stopped = true;
  frames.stop();
  states.stop();
  // stop() before the listener runs would be lost.
  while (!svr.is_running() && !listen_returned) std::this_thread::sleep_for(1ms);
  svr.stop();
  listener.join();
  save_recording("the panel stopped while recording");
}

PanelServer::PanelServer(Machine& m, std::mutex& machine_lock, Actions actions, const Limits& limits,
                         Recording recording)
    : impl_(std::make_unique<Impl>(m, machine_lock, std::move(actions), limits, std::move(recording))) {
  Impl& s = *impl_;
  s.routes();
  s.port = s.svr.bind_any_port("127.0.0.1");
  if (s.port < 0) throw std::runtime_error("panel: cannot bind 127.0.0.1");
  s.listener = std::thread([&s] {
    s.svr.listen_after_bind();
    s.listen_returned = true;
  });
}

PanelServer::~PanelServer() { stop(); }

int PanelServer::port() const { return impl_->port; }

std::string PanelServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

const std::string& PanelServer::token() const { return impl_->token; }

size_t PanelServer::long_polls() const { return impl_->polls.waiting(); }

void PanelServer::stop() { impl_->stop(); }

}  // namespace vboard
