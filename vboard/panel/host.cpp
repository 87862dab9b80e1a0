#include "host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "periph.h"
#include "vboard/le.h"
#include "vboard/machine.h"

namespace vboard {

namespace {

using nlohmann::json;

}  // namespace

void fill(Machine& m, int x, int y, int w, int h, uint32_t rgb) {
  Framebuffer& fb = *m.fb;
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  const int x1 = std::min(Framebuffer::kWidth, x + w), y1 = std::min(Framebuffer::kHeight, y + h);
  const uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  const uint16_t rgb565 = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
  for (int row = y0; row < y1; ++row) {
    uint8_t* line = fb.memory() + size_t(row) * fb.line_length();
    for (int col = x0; col < x1; ++col) {
      if (fb.bpp() == 32)
        le::put32(line + 4 * col, rgb & 0xffffff);
      else
        le::put16(line + 2 * col, rgb565);
    }
  }
}

void Program::serve() {
  std::unique_lock<std::mutex> hold(m_);
  for (;;) {
    cv_.wait(hold, [this] { return quit_ || (job_ && !done_); });
    if (quit_) return;
    const std::function<std::string()>* job = job_;
    hold.unlock();
    std::string result = (*job)();
    hold.lock();
    result_ = std::move(result);
    done_ = true;
    cv_.notify_all();
  }
}

void Program::quit() {
  std::lock_guard<std::mutex> hold(m_);
  quit_ = true;
  cv_.notify_all();
}

std::string Program::run(const std::function<std::string()>& job) {
  std::unique_lock<std::mutex> hold(m_);
  // One job at a time; the machine lock the callers hold already orders them.
  job_ = &job;
  done_ = false;
  cv_.notify_all();
  cv_.wait(hold, [this] { return done_ || quit_; });
  job_ = nullptr;
  if (!done_) return json{{"error", "the program has ended"}}.dump();
  done_ = false;
  return std::move(result_);
}

PanelServer::Actions test_actions(Machine& m, Program& program) {
  // The program's descriptors, opened on first use and kept, as an
  // application keeps them. Only the program's thread touches them.
  struct Files {
    int panelio = -1, ts = -1;
    bool kh = false, ph = false;
  };
  auto files = std::make_shared<Files>();
  auto body = [](const std::string& text) {
    json j = json::parse(text.empty() ? "{}" : text, nullptr, false);
    return j.is_object() ? j : json::object();
  };
  PanelServer::Actions a;
  a["fill"] = [&m, body](const std::string& text) {
    const json b = body(text);
    fill(m, b.value("x", 0), b.value("y", 0), b.value("w", Framebuffer::kWidth), b.value("h", Framebuffer::kHeight),
         b.value("rgb", 0u));
    return json{{"ok", true}}.dump();
  };
  // KHSetLedStatus through the library, as an application switches an LED.
  a["kh-led"] = [&program, files, body](const std::string& text) {
    const json b = body(text);
    const int mask = b.value("mask", 0), on = b.value("on", 1);
    return program.run([files, mask, on] {
      if (!files->kh && KHInit() != 0) return json{{"result", -1}, {"error", "KHInit"}}.dump();
      files->kh = true;
      return json{{"result", KHSetLedStatus(mask, on)}}.dump();
    });
  };
  // A reader of /dev/panelio: opened once (the module scans while it is
  // open), every record waiting taken out on each call.
  a["panelio-read"] = [&program, files](const std::string&) {
    return program.run([files] {
      if (files->panelio < 0) files->panelio = open("/dev/panelio", O_RDONLY | O_NONBLOCK);
      if (files->panelio < 0) return json{{"error", std::strerror(errno)}}.dump();
      json records = json::array();
      // The driver counts in 8-byte records, and returns how many it gave.
      constexpr size_t kRecords = 64;
      uint8_t rec[8 * kRecords];
      ssize_t n;
      while ((n = read(files->panelio, rec, kRecords)) > 0)
        for (ssize_t i = 0; i < n; ++i) records.push_back({{"type", le::u16(rec + 8 * i)}, {"code", le::u16(rec + 8 * i + 2)}});
      return json{{"records", records}}.dump();
    });
  };
  // A reader of the touch driver: every record waiting, raw values as the
  // driver reports them in the low 12 bits.
  a["ts-read"] = [&program, files](const std::string&) {
    return program.run([files] {
      if (files->ts < 0) files->ts = open("/dev/ts", O_RDONLY | O_NONBLOCK);
      if (files->ts < 0) return json{{"error", std::strerror(errno)}}.dump();
      json records = json::array();
      uint8_t rec[16];
      while (read(files->ts, rec, sizeof rec) == ssize_t(sizeof rec))
        records.push_back({{"event", le::u32(rec)}, {"rx", le::u32(rec + 4) & 0xfff}, {"ry", le::u32(rec + 8) & 0xfff}});
      return json{{"records", records}}.dump();
    });
  };
  // PHGetJackStatus through the library: the microcontroller answers on
  // the port with what the panel set.
  a["ph-jack"] = [&program, files](const std::string&) {
    return program.run([files] {
      if (!files->ph && PHInit() != 0) return json{{"result", -1}, {"error", "PHInit"}}.dump();
      files->ph = true;
      int ac = -1;
      const int r = PHGetJackStatus(&ac);
      return json{{"result", r}, {"ac_in", ac}}.dump();
    });
  };
  return a;
}

}  // namespace vboard
