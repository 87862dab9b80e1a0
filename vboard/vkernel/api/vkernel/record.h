// What every part of the kernel model shares: its locks, and its side of the
// machine's record. printk text is cut into lines: a line becomes one
// KernelMessage when its newline comes (the rest of the text waits for it,
// as the kernel's continuation does). Misuse the model catches (sleeping
// masked, a lock taken twice, a timer left pending in freed memory,
// returning masked or holding a lock, and the like) is a Misuse.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vboard {
class Clock;
class EventLog;
}  // namespace vboard

namespace vkernel {

// The model's own lock, which the interrupt thread shares (hidden from
// ThreadSanitizer: see vboard/hidden_lock.h) and whose changes are announced
// on `changed`, and the lock a user call holds throughout.
struct Locks {
  std::recursive_mutex model;
  std::condition_variable_any changed;
  std::recursive_mutex calls;
};

class Record {
 public:
  // stamp says when the caller's event happened: the clock, except inside
  // a timer callback, which the time part stamps with its tick. The clock
  // and the log outlive the record.
  Record(vboard::Clock& clock, vboard::EventLog& log, std::recursive_mutex& lock, std::function<int64_t()> stamp);
  ~Record();  // the line still waiting for its newline goes to the log
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  vboard::Clock& clock() { return clock_; }
  vboard::EventLog& log() { return log_; }
  // A line that never ends goes in pieces of kLineMax, as the kernel's
  // own line buffer ends it at its size.
  static constexpr size_t kLineMax = 1024;
  void print(const std::string& text);
  void misuse(const std::string& what);

  // Views of the log from the last clear on: the kernel's messages (with
  // the line still waiting for its newline), the same as one text with the
  // newlines, and the misuse. Clearing a view leaves the log alone.
  std::vector<std::string> log_lines() const;
  std::string text() const;
  void clear_lines();
  std::vector<std::string> violations() const;
  void clear_violations();

 private:
  size_t start_of(size_t mark) const;

  vboard::Clock& clock_;
  vboard::EventLog& log_;
  std::recursive_mutex& lock_;
  const std::function<int64_t()> stamp_;
  std::string partial_line_;
  size_t log_mark_, misuse_mark_;
};

}  // namespace vkernel
