// The record over HTTP: read without the machine lock, so that a download
// of the whole record never holds up the board, and sent a page at a time.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state.h"
#include "vboard/machine.h"
#include "vboard/panel_server.h"

namespace vboard {
namespace {

using nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<int64_t> times_of(const std::string& jsonl) {
  std::vector<int64_t> out;
  for (const std::string& line : lines_of(jsonl)) {
    Event e;
    EXPECT_TRUE(from_json(line, &e)) << line;
    out.push_back(e.at_ns);
  }
  return out;
}

// A download goes on from the number it reached: what the record dropped
// meanwhile is skipped, what came after the download began is not sent.
TEST(EventsJsonl, GoesOnFromWhereItWasPastWhatTheRecordDropped) {
  EventLog log;
  log.set_limit(300);
  for (int i = 0; i < 300; ++i) log.add(i, Sleep{i});
  size_t next = 0;
  const size_t end = log.total();
  std::string got = events_jsonl(log, &next, end);
  ASSERT_GT(next, 0u);
  ASSERT_LT(next, end) << "more than one page";
  const size_t sent = next;
  // The oldest events, among them some not yet sent, make room for new ones.
  const size_t dropped = sent + 20;
  for (size_t i = 300; i < 300 + dropped; ++i) log.add(int64_t(i), Sleep{int64_t(i)});
  for (std::string page; !(page = events_jsonl(log, &next, end)).empty();) got += page;
  EXPECT_EQ(next, end);
  std::vector<int64_t> want;
  for (size_t i = 0; i < sent; ++i) want.push_back(int64_t(i));
  for (size_t i = dropped; i < end; ++i) want.push_back(int64_t(i));
  EXPECT_EQ(times_of(got), want);
  EXPECT_TRUE(events_jsonl(log, &next, end).empty()) << "and it stays done";
}

class PanelRecord : public ::testing::Test {
 protected:
  PanelRecord() : panel(m, lock), client("127.0.0.1", panel.port()) {
    client.set_default_headers({{"Cookie", "vboard_panel_" + std::to_string(panel.port()) + "=" + panel.token()}});
    // Bounded as the daemon's record is.
    m.log.set_limit(100000);
    base = m.log.total();
    std::vector<uint8_t> big(64 * 1024, 0xa5);
    for (int i = 0; i < 3000; ++i) {
      big[0] = uint8_t(i);
      m.log.add(i, i % 3 ? op::read("/dev/ts", 16, -EAGAIN) : op::write("/dev/ts", 65536, -EINVAL, big));
    }
    for (const Event& e : m.log.events()) record.push_back(to_json(e));
    // Only a server that waits for the machine lock is this slow; one that
    // does not never comes near it.
    client.set_read_timeout(30, 0);
  }

  Machine m;
  std::mutex lock;
  PanelServer panel;
  httplib::Client client;
  size_t base = 0;                  // the number of the first event added here
  std::vector<std::string> record;  // as it stood before the requests
};

// A program mid-call holds the machine lock from before the requests to
// after their answers, and the board goes on adding events meanwhile: the
// whole record still downloads, as it stood when the download began, and a
// page of it comes as well.
TEST_F(PanelRecord, ServedWhileTheBoardHoldsItsLock) {
  std::lock_guard<std::mutex> hold(lock);
  std::string body;
  bool added = false;
  auto r = client.Get("/api/events.jsonl", [&](const char* data, size_t n) {
    body.append(data, n);
    if (!added) {
      for (int i = 0; i < 1000; ++i) m.log.add(5000 + i, op::read("/dev/ts", 16, -EAGAIN));
      added = true;
    }
    return true;
  });
  ASSERT_TRUE(r) << "the download waited for the machine lock";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(lines_of(body), record);

  // Events 9 to 13 of those added here: a write cut to its first bytes first.
  auto page = client.Get("/api/events?since=" + std::to_string(base + 9) + "&limit=5");
  ASSERT_TRUE(page) << "the page waited for the machine lock";
  const json j = json::parse(page->body);
  EXPECT_EQ(j.at("from"), base + 9);
  EXPECT_EQ(j.at("next"), base + 14);
  ASSERT_EQ(j.at("events").size(), 5u);
  EXPECT_EQ(j["events"][0].value("length", 0), 65536);
  EXPECT_EQ(j["events"][0].at("bytes").size(), EventLog::kKeptPayload);
  EXPECT_EQ(j["events"][1].at("text"), "0.000000010 /dev/ts read 16 = -11");
}

}  // namespace
}  // namespace vboard
