/*
 * Records events, prints them as text and carries them to JSON lines and back. add() cuts an
 * operation's data to the payload limit, stores the event behind a shared pointer, counts its
 * footprint and trims the oldest; an event's number is dropped_ plus its place in the queue.
 * Readers take pointers under the lock and copy the events after it. Printing, JSON and size
 * counting each visit the What variant, so a new alternative needs a case in each visitor and a
 * branch in what_of().
 */
#include "vboard/event.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "vboard/changes.h"
#include "vboard/hidden_lock.h"

namespace vboard {

namespace {

// Indexed by Op's value in name() and searched by op_of(), so the order must stay that of the
// enum.
constexpr const char* kOpNames[] = {"open", "close", "read", "write", "ioctl", "mmap", "tcflush", "sync"};

bool op_of(const std::string& s, Op* op) {
  for (size_t i = 0; i < std::size(kOpNames); ++i)
    if (s == kOpNames[i]) {
      *op = Op(i);
      return true;
    }
  return false;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char num[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(num, sizeof num, "%02x", bytes[i]);
    if (i) out += ' ';
    out += num;
  }
  return out;
}

std::string format_op(const NodeOp& o) {
  std::string out = o.node + ' ' + name(o.op);
  char num[32];
  switch (o.op) {
    case Op::kOpen:
      std::snprintf(num, sizeof num, " flags=0x%x", unsigned(o.flags));
      out += num;
      break;
    case Op::kIoctl:
      std::snprintf(num, sizeof num, " 0x%08x", unsigned(o.arg));
      out += num;
      break;
    case Op::kClose:
    case Op::kSync:
      break;
    default:
      out += ' ' + std::to_string(o.arg);
  }
  if (!o.bytes.empty()) {
    out += " [" + hex_bytes(o.bytes);
    // A nonzero length marks data kept in part: two bytes of 65536 print as [01 02 ... (65536
    // bytes)].
    if (o.length) out += " ... (" + std::to_string(o.length) + " bytes)";
    out += ']';
  }
  return out + " = " + std::to_string(o.result);
}

struct Printer {
  std::string operator()(const NodeOp& o) const { return format_op(o); }
  std::string operator()(const Command& c) const { return "system(" + c.line + ") = " + std::to_string(c.status); }
  std::string operator()(const KernelMessage& m) const { return "kernel: " + m.line; }
  std::string operator()(const Misuse& m) const { return "kernel misuse: " + m.what; }
  std::string operator()(const Sleep& s) const { return "sleep " + std::to_string(s.ns) + " ns"; }
  std::string operator()(const FaultHit& f) const {
    return "fault " + f.node + ' ' + name(f.op) + " errno " + std::to_string(f.err);
  }
};

using nlohmann::json;

struct ToJson {
  json operator()(const NodeOp& o) const {
    json j = {{"kind", "op"},   {"node", o.node},   {"op", name(o.op)}, {"flags", o.flags},
              {"arg", o.arg}, {"bytes", o.bytes}, {"result", o.result}};
    if (o.length) j["length"] = o.length;
    return j;
  }
  json operator()(const Command& c) const { return {{"kind", "command"}, {"line", c.line}, {"status", c.status}}; }
  json operator()(const KernelMessage& m) const { return {{"kind", "kernel"}, {"line", m.line}}; }
  json operator()(const Misuse& m) const { return {{"kind", "misuse"}, {"what", m.what}}; }
  json operator()(const Sleep& s) const { return {{"kind", "sleep"}, {"ns", s.ns}}; }
  json operator()(const FaultHit& f) const {
    return {{"kind", "fault"}, {"node", f.node}, {"op", name(f.op)}, {"err", f.err}};
  }
};

// A whole number of the field's own type: a value that would wrap or be cut
// makes the line malformed.
template <typename T>
T whole(const json& v) {
  // Parsed numbers without a minus sign arrive here; 256 for a uint8_t field is above 255 and
  // throws.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<T>::max())) throw std::out_of_range("number");
    return T(u);
  }
  if (!v.is_number_integer()) throw std::invalid_argument("number");
  const int64_t i = v.get<int64_t>();
  if (i < int64_t(std::numeric_limits<T>::min())) throw std::out_of_range("number");
  // Only a positive i is cast: a negative one would turn into a huge unsigned value and be
  // refused.
  if (i > 0 && uint64_t(i) > uint64_t(std::numeric_limits<T>::max())) throw std::out_of_range("number");
  return T(i);
}

template <typename T>
T whole(const json& j, const char* key) {
  return whole<T>(j.at(key));
}

std::vector<uint8_t> bytes_of(const json& v) {
  if (!v.is_array()) throw std::invalid_argument("bytes");
  std::vector<uint8_t> out;
  for (const json& b : v) out.push_back(whole<uint8_t>(b));
  return out;
}

// Reverses ToJson. A missing key, a wrong type, an unknown kind or an unknown op name throws, and
// from_json() turns that into false.
What what_of(const json& j) {
  const std::string kind = j.at("kind").get<std::string>();
  Op op{};
  if (kind == "op") {
    if (!op_of(j.at("op").get<std::string>(), &op)) throw std::invalid_argument("op");
    NodeOp o{j.at("node").get<std::string>(), op, whole<int>(j, "flags"), whole<uint32_t>(j, "arg"),
             bytes_of(j.at("bytes")), whole<long>(j, "result")};
    if (j.contains("length")) o.length = whole<uint32_t>(j, "length");
    return o;
  }
  if (kind == "command") return Command{j.at("line").get<std::string>(), whole<int>(j, "status")};
  if (kind == "kernel") return KernelMessage{j.at("line").get<std::string>()};
  if (kind == "misuse") return Misuse{j.at("what").get<std::string>()};
  if (kind == "sleep") return Sleep{whole<int64_t>(j, "ns")};
  if (kind == "fault") {
    if (!op_of(j.at("op").get<std::string>(), &op)) throw std::invalid_argument("op");
    return FaultHit{j.at("node").get<std::string>(), op, whole<int>(j, "err")};
  }
  throw std::invalid_argument("kind");
}

// An event must count the same when it is added and when it is dropped, or bytes_ drifts; stored
// events are const, which keeps it so.
struct HeapBytes {
  size_t operator()(const NodeOp& o) const { return o.node.size() + o.bytes.size(); }
  size_t operator()(const Command& c) const { return c.line.size(); }
  size_t operator()(const KernelMessage& m) const { return m.line.size(); }
  size_t operator()(const Misuse& m) const { return m.what.size(); }
  size_t operator()(const Sleep&) const { return 0; }
  size_t operator()(const FaultHit& f) const { return f.node.size(); }
};

// What an event takes in a record, near enough to bound the record by:
// the event, what its strings and data hold, and its share of the record's
// books (the shared block and the queue's slot).
size_t footprint(const Event& e) { return sizeof(Event) + 48 + std::visit(HeapBytes{}, e.what); }

}  // namespace

const char* name(Op op) { return kOpNames[size_t(op)]; }

bool NodeOp::operator==(const NodeOp& o) const {
  return node == o.node && op == o.op && flags == o.flags && arg == o.arg && bytes == o.bytes && result == o.result &&
         length == o.length;
}

std::string format(const What& w) { return std::visit(Printer{}, w); }

std::string format(const Event& e) {
  char t[32];
  // 1015000000 ns prints as 1.015000000; unpadded, the remainder 15000000 would read as .15.
  std::snprintf(t, sizeof t, "%lld.%09lld ", static_cast<long long>(e.at_ns / 1000000000),
                static_cast<long long>(e.at_ns % 1000000000));
  return t + format(e.what);
}

void PrintTo(const NodeOp& o, std::ostream* os) { *os << format_op(o); }
void PrintTo(const Event& e, std::ostream* os) { *os << format(e); }

std::string to_json(const Event& e) {
  json j = std::visit(ToJson{}, e.what);
  j["t"] = e.at_ns;
  // Paths and commands come from the code under test and need not be
  // UTF-8: such bytes are replaced rather than losing the record.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// *e is assigned only once the whole line has parsed, so it keeps its old value on false.
bool from_json(const std::string& line, Event* e) {
  try {
    const json j = json::parse(line);
    *e = Event{whole<int64_t>(j, "t"), what_of(j)};
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Only the source needs its lock, as nobody else knows the new log yet. The events are shared, not
// copied, and the numbering carries over. changes_ stays null: adding to the copy moves no
// counter.
EventLog::EventLog(const EventLog& o) {
  HiddenLock hold(o.m_);
  events_ = o.events_;
  bytes_ = o.bytes_;
  limit_ = o.limit_;
  byte_limit_ = o.byte_limit_;
  payload_ = o.payload_;
  dropped_ = o.dropped_;
}

void EventLog::add(int64_t at_ns, What what) {
  HiddenLock hold(m_);
  if (NodeOp* o = std::get_if<NodeOp>(&what); o && payload_ && o->bytes.size() > payload_) {
    // Noted before the bytes are replaced. With payload_ 256, a 65536-byte read keeps 256 bytes
    // and length 65536.
    o->length = uint32_t(std::min<size_t>(o->bytes.size(), UINT32_MAX));
    // A new vector rather than a resize, which would keep the large buffer's capacity.
    o->bytes = std::vector<uint8_t>(o->bytes.begin(), o->bytes.begin() + long(payload_));
  }
  events_.push_back(std::make_shared<const Event>(Event{at_ns, std::move(what)}));
  bytes_ += footprint(*events_.back());
  trim();
  // Still under the log's lock, and bump() may take the counter's own: the order is log first,
  // counter second.
  if (changes_) changes_->bump();
}

// The newest event stays whatever it takes: a record never loses the last
// thing that happened.
void EventLog::trim() {
  // Needs the lock, which add() and set_limit() hold. A limit of 0 is off, and an event limit in
  // force is at least 1, so only the byte limit needs the check that spares the last event.
  while ((limit_ && events_.size() > limit_) || (byte_limit_ && bytes_ > byte_limit_ && events_.size() > 1)) {
    bytes_ -= footprint(*events_.front());
    events_.pop_front();
    ++dropped_;
  }
}

// Example: with dropped_ 10 and five events held, numbers 10 to 14, from 3 and max 2 give begin 0,
// end 2 and *first 10; from 12 with max SIZE_MAX gives begin 2, end 5 and *first 12; from 20 gives
// nothing and *first 15.
std::vector<EventLog::Held> EventLog::held(size_t from, size_t max, size_t* first) const {
  HiddenLock hold(m_);
  // Raised to dropped_ before subtracting, as the unsigned difference would wrap for an event
  // already gone.
  const size_t begin = std::min(std::max(from, dropped_) - dropped_, events_.size());
  // max is capped by what remains before it is added, so SIZE_MAX does not overflow.
  const size_t end = begin + std::min(max, events_.size() - begin);
  *first = dropped_ + begin;
  return std::vector<Held>(events_.begin() + long(begin), events_.begin() + long(end));
}

// Runs without the lock: the shared pointers keep the events alive even if trim() or clear() drops
// them meanwhile.
std::vector<Event> EventLog::copies(const std::vector<Held>& held) {
  std::vector<Event> out;
  out.reserve(held.size());
  for (const Held& e : held) out.push_back(*e);
  return out;
}

std::vector<Event> EventLog::events() const {
  size_t first = 0;
  return copies(held(0, SIZE_MAX, &first));
}

void EventLog::clear() {
  // Let go of after the lock: a long record takes a while to free.
  std::deque<Held> gone;
  HiddenLock hold(m_);
  // Cleared events count as dropped, so numbers go on and a reader's position in since() stays
  // valid.
  dropped_ += events_.size();
  gone.swap(events_);
  bytes_ = 0;
  hold.unlock();
}

void EventLog::set_limit(size_t events, size_t bytes, size_t payload) {
  HiddenLock hold(m_);
  limit_ = events;
  byte_limit_ = bytes;
  // Holds for events added from now on; those already held are const and keep their data.
  payload_ = payload;
  trim();
}

size_t EventLog::total() const {
  HiddenLock hold(m_);
  return dropped_ + events_.size();
}

std::vector<Event> EventLog::since(size_t from, size_t max, size_t* first) const {
  return copies(held(from, max, first));
}

size_t EventLog::size() const {
  HiddenLock hold(m_);
  return events_.size();
}

size_t EventLog::bytes() const {
  HiddenLock hold(m_);
  return bytes_;
}

std::vector<NodeOp> ops(const EventLog& log, const std::string& node) {
  std::vector<NodeOp> out;
  for (NodeOp& o : log.all<NodeOp>())
    if (node.empty() || o.node == node) out.push_back(std::move(o));
  return out;
}

std::vector<std::string> commands(const EventLog& log) {
  std::vector<std::string> out;
  for (const Command& c : log.all<Command>()) out.push_back(c.line);
  return out;
}

// An empty node takes in every node, as in ops(). A write's result is not looked at: bytes
// recorded with a failed or short one are included whole.
std::vector<uint8_t> written(const EventLog& log, const std::string& node) {
  std::vector<uint8_t> out;
  for (const NodeOp& o : ops(log, node))
    if (o.op == Op::kWrite) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
  return out;
}

}  // namespace vboard
