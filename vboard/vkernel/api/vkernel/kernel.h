// The kernel the modules run on, composed of its parts: time and timers on
// the machine's clock (time.h), the processor and its processes (sched.h),
// kmalloc (memory.h), the character devices (chrdev.h), user copies
// (user.h), port I/O (ports.h) and the input layer (input.h). Each part is
// handed what it uses (the locks and the record of record.h, the parts below
// it); none knows this class. Here they are wired together: the timer
// interrupt to the processor, kfree to the timers and the input core.
//
// The modules reach it through the C entry points declared in our
// linux/*.h and asm/*.h; those act on the kernel installed with
// vboard::Installed<vkernel::Kernel>. Tests, and the machine's device nodes,
// use this class and its parts: they load modules, move the clock, inject
// faults, act as the user side of a character device and read back what
// happened. Every printk line and every misuse it catches is an event in
// the machine's record, stamped with its clock. All results follow the
// kernel's convention: >= 0, or a negative errno value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "linux/init.h"
#include "linux/module.h"
#include "vboard/clock.h"
#include "vboard/event.h"
#include "vboard/installed.h"
#include "vboard/bus.h"
#include "vkernel/chrdev.h"
#include "vkernel/input.h"
#include "vkernel/memory.h"
#include "vkernel/ports.h"
#include "vkernel/record.h"
#include "vkernel/sched.h"
#include "vkernel/time.h"
#include "vkernel/user.h"

namespace vkernel {

// A module linked into this program: its entry points and tags, found
// through the descriptors module_init/module_exit/MODULE_LICENSE leave.
struct ModuleRef {
  const char* name;
  initcall_t init;
  exitcall_t exit;
  struct module* mod;
  const char* license;
  const char* description;  // nullptr when the module has none
};

class Kernel {
 public:
  // The clock and the record outlive the kernel.
  Kernel(vboard::Clock& clock, vboard::EventLog& record, vboard::Bus* bus = nullptr,
         unsigned long initial_jiffies = INITIAL_JIFFIES);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // --- Modules: loading calls init, unloading calls exit.
  int load(const ModuleRef& m);    // -EEXIST if loaded, else init's result
  int unload(const ModuleRef& m);  // -ENOENT if not loaded, -EBUSY while in use
  bool loaded(const ModuleRef& m) const { return loaded(m.mod); }
  bool loaded(const struct module* m) const;

  // --- The parts.
  Time& time() { return time_; }
  const Time& time() const { return time_; }
  Sched& sched() { return sched_; }
  const Sched& sched() const { return sched_; }
  Memory& memory() { return memory_; }
  const Memory& memory() const { return memory_; }
  Chrdevs& chrdevs() { return chrdevs_; }
  const Chrdevs& chrdevs() const { return chrdevs_; }
  UserMemory& user() { return user_; }
  const UserMemory& user() const { return user_; }
  Ports& ports() { return ports_; }
  const Ports& ports() const { return ports_; }
  InputCore& input() { return input_; }
  const InputCore& input() const { return input_; }

  // --- The record (record.h says how printk text and misuse land in it).
  vboard::Clock& clock() { return record_.clock(); }
  vboard::EventLog& record() { return record_.log(); }
  void print(const std::string& text) { record_.print(text); }
  void misuse(const std::string& what) { record_.misuse(what); }

  // The record's views for tests (see Record).
  std::vector<std::string> log_lines() const { return record_.log_lines(); }
  std::string log() const { return record_.text(); }
  void clear_log() { record_.clear_lines(); }
  std::vector<std::string> violations() const { return record_.violations(); }
  void clear_violations() { record_.clear_violations(); }

 private:
  mutable Locks locks_;
  std::map<const struct module*, bool> modules_;

  Record record_;
  Sched sched_{locks_, record_};
  Time time_;
  Memory memory_{locks_, record_, sched_};
  Chrdevs chrdevs_;
  UserMemory user_{locks_, sched_};
  Ports ports_;
  InputCore input_;
};

// A kernel on a virtual clock and a record of its own, installed for its
// lifetime: what the kernel model's and the modules' own tests run on.
struct Standalone {
  explicit Standalone(vboard::Bus* bus = nullptr, unsigned long initial_jiffies = INITIAL_JIFFIES)
      : kernel(clock, record, bus, initial_jiffies) {}

  vboard::EventLog record;
  vboard::Clock clock{vboard::Clock::Mode::kVirtual, &record};
  Kernel kernel;

 private:
  vboard::Installed<Kernel> installed_{kernel};
};

}  // namespace vkernel

// Declares the descriptors of a module linked into this program (by its
// KBUILD_MODNAME) and defines vk_module_<name>() returning its ModuleRef.
#define VK_DECLARE_MODULE(name)                                                   \
  extern "C" struct module __vk_module_##name;                                  \
  extern "C" const initcall_t __vk_initcall_##name;                             \
  extern "C" const exitcall_t __vk_exitcall_##name;                             \
  extern "C" const char __vk_license_##name[];                                  \
  extern "C" __attribute__((weak)) const char __vk_description_##name[];        \
  inline vkernel::ModuleRef vk_module_##name() {                                \
    return {#name,          __vk_initcall_##name,  __vk_exitcall_##name,          \
            &__vk_module_##name, __vk_license_##name, __vk_description_##name}; \
  }
