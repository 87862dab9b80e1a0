/*
 * Runs a module's init and exit, and turns printed text and broken rules into timed events in a
 * record. Loading and unloading take calls_ for their whole length, while model_ is held just for
 * short touches of the module table, the marks and the unfinished line. The log and the violations
 * are views of the record from a mark onwards, so clearing one moves its mark and deletes no
 * event. Text without a newline waits in partial_line_ until a later print, clear_log or the
 * destructor sends it on.
 */
#include "vkernel/kernel.h"

#include "linux/errno.h"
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

// Both marks start at the record's present size, so events already in it stay out of this kernel's
// views.
Kernel::Kernel(vboard::Clock& clock, vboard::EventLog& record, vboard::Bus* bus, unsigned long initial_jiffies)
    : clock_(clock),
      record_(record),
      log_mark_(record.size()),
      misuse_mark_(record.size()),
      time_(*this, clock, initial_jiffies),
      ports_(*this, bus) {}

// The interrupt thread stops first, because a callback still running could print into
// partial_line_, which is read here without model_.
Kernel::~Kernel() {
  time_.stop_interrupt_thread();
  if (!partial_line_.empty()) record_.add(clock_.now(), vboard::KernelMessage{partial_line_});
}

// --- Modules -------------------------------------------------------------------

int Kernel::load(const ModuleRef& m) {
  std::lock_guard<std::recursive_mutex> hold(calls_);
  if (loaded(m)) return -EEXIST;
  m.mod->refcount = 0;
  int r;
  {
    Sched::Process p(sched_, "module init");
    r = m.init();
  }
  if (r < 0) {
    // A failed init never enters modules_, so unload would answer -ENOENT; majors it left are
    // reported here, one misuse each.
    for (unsigned major : chrdevs_.owned_by(m.mod))
      misuse("failed init of " + std::string(m.name) + " left major " + std::to_string(major) + " registered");
    return r;
  }
  HiddenLock model(model_);
  // Entered only after init succeeded, and model_ is not held while init runs, so init can print.
  modules_[m.mod] = true;
  return 0;
}

int Kernel::unload(const ModuleRef& m) {
  std::lock_guard<std::recursive_mutex> hold(calls_);
  if (!loaded(m)) return -ENOENT;
  if (m.mod->refcount > 0) return -EBUSY;
  {
    Sched::Process p(sched_, "module exit");
    m.exit();
  }
  {
    HiddenLock model(model_);
    modules_.erase(m.mod);
  }
  for (unsigned major : chrdevs_.owned_by(m.mod))
    misuse("unloaded " + std::string(m.name) + " left major " + std::to_string(major) + " registered");
  return 0;
}

bool Kernel::loaded(const struct module* m) const {
  HiddenLock model(model_);
  return modules_.count(m) != 0;
}

// --- The record ------------------------------------------------------------------

void Kernel::print(const std::string& text) {
  const int64_t at = time_.stamp_ns();
  HiddenLock hold(model_);
  size_t start = 0;
  // With "x" waiting, printing "a\nb" records "xa" and leaves "b" waiting.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    partial_line_.append(text, start, nl - start);
    record_.add(at, vboard::KernelMessage{std::move(partial_line_)});
    // A moved-from string has no specified content, so it is emptied before the next append.
    partial_line_.clear();
    start = nl + 1;
  }
  partial_line_.append(text, start, std::string::npos);
  // Only the tail without a newline is cut: 2 * kLineMax + 5 characters give two records and leave
  // 5 waiting.
  for (; partial_line_.size() >= kLineMax; partial_line_.erase(0, kLineMax))
    record_.add(at, vboard::KernelMessage{partial_line_.substr(0, kLineMax)});
}

void Kernel::misuse(const std::string& what) { record_.add(time_.stamp_ns(), vboard::Misuse{what}); }

// A mark past the end means the record was cleared under the view.
size_t Kernel::start_of(size_t mark) const { return mark <= record_.size() ? mark : 0; }

std::vector<std::string> Kernel::log_lines() const {
  HiddenLock hold(model_);
  std::vector<std::string> lines = texts(record_.events(), start_of(log_mark_), &vboard::KernelMessage::line);
  if (!partial_line_.empty()) lines.push_back(partial_line_);
  return lines;
}

std::string Kernel::log() const {
  HiddenLock hold(model_);
  std::string text;
  // log_lines takes model_ again inside this hold, so the lock must let its holder in twice.
  for (const std::string& line : log_lines()) text += line + '\n';
  if (!partial_line_.empty()) text.pop_back();  // the last line has no newline yet
  return text;
}

// The line waiting for its newline goes to the record as it is.
void Kernel::clear_log() {
  HiddenLock hold(model_);
  if (!partial_line_.empty()) record_.add(clock_.now(), vboard::KernelMessage{std::move(partial_line_)});
  partial_line_.clear();
  // Taken after the unfinished line was added, so that line falls before the mark and out of view.
  log_mark_ = record_.size();
}

std::vector<std::string> Kernel::violations() const {
  HiddenLock hold(model_);
  return texts(record_.events(), start_of(misuse_mark_), &vboard::Misuse::what);
}

void Kernel::clear_violations() {
  HiddenLock hold(model_);
  misuse_mark_ = record_.size();
}

}  // namespace vkernel
