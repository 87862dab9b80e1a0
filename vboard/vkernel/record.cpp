/*
 * Turns printed text into log events, one per finished line, and puts misuse reports in the same
 * log. Text with no newline yet waits in partial_line_ for the next print. Lines and violations
 * are two views of that log, each starting at its own mark, so clearing a view moves its mark and
 * removes no event.
 */
#include "vkernel/record.h"

#include "vboard/clock.h"
#include "vboard/event.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

using vboard::HiddenLock;

namespace {

// The text of every event of kind T from index `from` on.
template <typename T>
std::vector<std::string> texts(const std::vector<vboard::Event>& events, size_t from, std::string T::*text) {
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i)
    if (const T* e = std::get_if<T>(&events[i].what)) out.push_back(e->*text);
  return out;
}

}  // namespace

Record::Record(vboard::Clock& clock, vboard::EventLog& log, std::recursive_mutex& lock, std::function<int64_t()> stamp)
    : clock_(clock),
      log_(log),
      lock_(lock),
      stamp_(std::move(stamp)),
      log_mark_(log.size()),
      misuse_mark_(log.size()) {}

Record::~Record() {
  if (!partial_line_.empty()) log_.add(clock_.now(), vboard::KernelMessage{partial_line_});
}

void Record::print(const std::string& text) {
  // One stamp serves all the lines this call finishes.
  const int64_t at = stamp_();
  HiddenLock hold(lock_);
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    partial_line_.append(text, start, nl - start);
    log_.add(at, vboard::KernelMessage{std::move(partial_line_)});
    partial_line_.clear();
    start = nl + 1;
  }
  partial_line_.append(text, start, std::string::npos);
  // An unfinished line is cut once it reaches kLineMax. If that were 4, "abcdefghij" would log
  // "abcd" and "efgh" and leave "ij" waiting.
  for (; partial_line_.size() >= kLineMax; partial_line_.erase(0, kLineMax))
    log_.add(at, vboard::KernelMessage{partial_line_.substr(0, kLineMax)});
}

void Record::misuse(const std::string& what) { log_.add(stamp_(), vboard::Misuse{what}); }

// A mark past the end means the log was cleared under the view.
size_t Record::start_of(size_t mark) const { return mark <= log_.size() ? mark : 0; }

std::vector<std::string> Record::log_lines() const {
  HiddenLock hold(lock_);
  std::vector<std::string> lines = texts(log_.events(), start_of(log_mark_), &vboard::KernelMessage::line);
  if (!partial_line_.empty()) lines.push_back(partial_line_);
  return lines;
}

std::string Record::text() const {
  HiddenLock hold(lock_);
  std::string text;
  // log_lines() takes the same lock again, which the recursive mutex allows. It lists the waiting
  // text last.
  for (const std::string& line : log_lines()) text += line + '\n';
  if (!partial_line_.empty()) text.pop_back();  // the last line has no newline yet
  return text;
}

// The line waiting for its newline goes to the log as it is.
void Record::clear_lines() {
  HiddenLock hold(lock_);
  if (!partial_line_.empty()) log_.add(clock_.now(), vboard::KernelMessage{std::move(partial_line_)});
  partial_line_.clear();
  log_mark_ = log_.size();
}

std::vector<std::string> Record::violations() const {
  HiddenLock hold(lock_);
  return texts(log_.events(), start_of(misuse_mark_), &vboard::Misuse::what);
}

void Record::clear_violations() {
  HiddenLock hold(lock_);
  misuse_mark_ = log_.size();
}

}  // namespace vkernel
