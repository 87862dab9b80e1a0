// The machine's one record of what happened: every device operation of the
// code under test, every shell command it gave, every kernel message and
// misuse, every sleep and every injected fault that took effect, each an
// event stamped with the machine's clock. Tests assert on the events; the
// runner writes them as JSON lines and reads them back with the same codec;
// people read them through the one printer.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace vboard {

enum class Op : uint8_t { kOpen, kClose, kRead, kWrite, kIoctl, kMmap, kTcflush, kSync };
const char* name(Op op);

// A device operation of the code under test.
struct NodeOp {
  std::string node;            // device path ("(disk)" for sync)
  Op op = Op::kOpen;
  int flags = 0;               // open flags, mmap protection
  uint32_t arg = 0;            // ioctl request, mmap length, read/write count, tcflush queue
  std::vector<uint8_t> bytes;  // written, read, or the ioctl argument after the call
  long result = 0;             // >= 0 or -errno
  // The whole data's length where a bounded record kept only its first
  // bytes; 0 when bytes is all of it.
  uint32_t length = 0;
  bool operator==(const NodeOp& o) const;
};
// Device operations as tests expect them.
namespace op {
inline NodeOp open(const std::string& node, int flags, long result) { return {node, Op::kOpen, flags, 0, {}, result}; }
inline NodeOp close(const std::string& node, long result = 0) { return {node, Op::kClose, 0, 0, {}, result}; }
inline NodeOp read(const std::string& node, uint32_t count, long result, std::vector<uint8_t> bytes = {}) {
  return {node, Op::kRead, 0, count, std::move(bytes), result};
}
inline NodeOp write(const std::string& node, uint32_t count, long result, std::vector<uint8_t> bytes = {}) {
  return {node, Op::kWrite, 0, count, std::move(bytes), result};
}
inline NodeOp ioctl(const std::string& node, uint32_t request, long result, std::vector<uint8_t> bytes = {}) {
  return {node, Op::kIoctl, 0, request, std::move(bytes), result};
}
}  // namespace op

// A command given to system() and the status the machine's shell gave back.
struct Command {
  std::string line;
  int status = 0;
  bool operator==(const Command& o) const { return line == o.line && status == o.status; }
};
// One printk line, level prefix kept.
struct KernelMessage {
  std::string line;
  bool operator==(const KernelMessage& o) const { return line == o.line; }
};
// Something a module did that the kernel forbids (sleeping masked, a lock
// taken twice...). Tests expect none.
struct Misuse {
  std::string what;
  bool operator==(const Misuse& o) const { return what == o.what; }
};
// The code under test slept this long.
struct Sleep {
  int64_t ns = 0;
  bool operator==(const Sleep& o) const { return ns == o.ns; }
};
// An injected fault took effect on this use of the node.
struct FaultHit {
  std::string node;
  Op op = Op::kOpen;
  int err = 0;  // errno given, 0 for a cut read or write
  bool operator==(const FaultHit& o) const { return node == o.node && op == o.op && err == o.err; }
};

using What = std::variant<NodeOp, Command, KernelMessage, Misuse, Sleep, FaultHit>;

struct Event {
  int64_t at_ns = 0;  // the machine's clock, nanoseconds since it started
  What what;
};

// One kind of event with its time.
template <typename T>
struct Stamped {
  int64_t at_ns;
  T what;
};

// The one printer: "/dev/ts write 32 [01 02] = 32", "system(sync) = 0", ...
// Data kept only in part ends "... (65536 bytes)]".
std::string format(const What& w);
// The same, after the time: "0.015000000 /dev/ts read 8 = -11".
std::string format(const Event& e);
// What GoogleTest prints for them in a failure message.
void PrintTo(const NodeOp& o, std::ostream* os);
void PrintTo(const Event& e, std::ostream* os);

// One JSON object a line, and back; false for a line that is not one.
std::string to_json(const Event& e);
bool from_json(const std::string& line, Event* e);

class Changes;

// Thread-safe, so the kernel's interrupt thread may add while the code
// under test runs; its lock is hidden from ThreadSanitizer (see
// hidden_lock.h). Readers get copies, made after the lock is let go: a
// reader of the whole record holds up the machine's calls no longer than
// it takes to note which events there are.
class EventLog {
 public:
  // What a machine that stays on keeps by default (see set_limit).
  static constexpr size_t kKeptBytes = size_t(64) << 20;
  static constexpr size_t kKeptPayload = 256;

  EventLog() = default;
  EventLog(const EventLog& o);
  EventLog& operator=(const EventLog&) = delete;

  void add(int64_t at_ns, What what);
  // Every event added from now on moves this counter on; nullptr for none.
  void publish_to(Changes* changes) { changes_ = changes; }
  // Every event, in order.
  std::vector<Event> events() const;
  // The bodies of one kind, in order.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Event& e : events())
      if (const T* t = std::get_if<T>(&e.what)) out.push_back(*t);
    return out;
  }
  // The same with their times.
  template <typename T>
  std::vector<Stamped<T>> stamped() const {
    std::vector<Stamped<T>> out;
    for (const Event& e : events())
      if (const T* t = std::get_if<T>(&e.what)) out.push_back({e.at_ns, *t});
    return out;
  }
  void clear();
  // Events held now.
  size_t size() const;

  // A machine that stays on keeps only the newest events: at most this
  // many, taking at most this many bytes (0 for either, the default, keeps
  // all), and of each operation's data only the first `payload` bytes and
  // its length. Events are numbered from the first ever added, so a reader
  // that asks from where it left off never sees one twice.
  void set_limit(size_t events, size_t bytes = kKeptBytes, size_t payload = kKeptPayload);
  // What the held events take, as the byte limit counts it.
  size_t bytes() const;
  // The number the next event will get: every event ever added.
  size_t total() const;
  // Up to max events numbered from `from` on, or from the oldest held if
  // those are gone; *first is the number of the first one returned.
  std::vector<Event> since(size_t from, size_t max, size_t* first) const;

 private:
  using Held = std::shared_ptr<const Event>;
  void trim();
  // The held events numbered [from, from + max), or from the oldest held.
  std::vector<Held> held(size_t from, size_t max, size_t* first) const;
  static std::vector<Event> copies(const std::vector<Held>& held);

  mutable std::recursive_mutex m_;
  // Each event is immutable once added, so a reader copies it unlocked.
  std::deque<Held> events_;
  size_t bytes_ = 0;
  size_t limit_ = 0;
  size_t byte_limit_ = 0;
  size_t payload_ = 0;
  size_t dropped_ = 0;
  Changes* changes_ = nullptr;
};

// Device operations on one node ("" for every node), in order.
std::vector<NodeOp> ops(const EventLog& log, const std::string& node = "");
// The commands given to system(), in order.
std::vector<std::string> commands(const EventLog& log);
// The bytes handed to write() on a node, concatenated in order (of data a
// bounded record cut, its first bytes).
std::vector<uint8_t> written(const EventLog& log, const std::string& node);

}  // namespace vboard
