#include "vkernel/kernel.h"

#include "linux/errno.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

using vboard::HiddenLock;

namespace {

// The input core's repeat timer. A timer callback has only its data, the
// device: the core is the installed kernel's, as for the modules' calls.
void repeat_key(unsigned long data) {
  vboard::Installed<Kernel>::get()->input().repeat_key(reinterpret_cast<input_dev*>(data));
}

}  // namespace

Kernel::Kernel(vboard::Clock& clock, vboard::EventLog& record, vboard::Bus* bus, unsigned long initial_jiffies)
    : record_(clock, record, locks_.model, [this] { return time_.stamp_ns(); }),
      time_(locks_, record_, sched_, clock, initial_jiffies),
      chrdevs_(locks_, sched_, [this](const struct module* m) { return loaded(m); }),
      ports_(locks_, record_, bus),
      input_(locks_, record_, time_, repeat_key) {
  sched_.attach(&time_);
  // What a freed block still holds would be used after it is gone.
  memory_.on_freed([this](uintptr_t begin, uintptr_t end) { input_.forget_within(begin, end); });
  memory_.on_freed([this](uintptr_t begin, uintptr_t end) { time_.forget_within(begin, end); });
}

// The interrupt thread goes first: its callbacks may use any part.
Kernel::~Kernel() { time_.stop_interrupt_thread(); }

// --- Modules -------------------------------------------------------------------

int Kernel::load(const ModuleRef& m) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  if (loaded(m)) return -EEXIST;
  m.mod->refcount = 0;
  int r;
  {
    Sched::Process p(sched_, "module init");
    r = m.init();
  }
  if (r < 0) {
    for (unsigned major : chrdevs_.owned_by(m.mod))
      misuse("failed init of " + std::string(m.name) + " left major " + std::to_string(major) + " registered");
    return r;
  }
  HiddenLock model(locks_.model);
  modules_[m.mod] = true;
  return 0;
}

int Kernel::unload(const ModuleRef& m) {
  std::lock_guard<std::recursive_mutex> hold(locks_.calls);
  if (!loaded(m)) return -ENOENT;
  if (m.mod->refcount > 0) return -EBUSY;
  {
    Sched::Process p(sched_, "module exit");
    m.exit();
  }
  {
    HiddenLock model(locks_.model);
    modules_.erase(m.mod);
  }
  for (unsigned major : chrdevs_.owned_by(m.mod))
    misuse("unloaded " + std::string(m.name) + " left major " + std::to_string(major) + " registered");
  return 0;
}

bool Kernel::loaded(const struct module* m) const {
  HiddenLock model(locks_.model);
  return modules_.count(m) != 0;
}

}  // namespace vkernel
