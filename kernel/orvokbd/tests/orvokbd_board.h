// orvokbd on a fresh virtual board: what the driver reports and what a
// reader of its event interface receives.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "linux/input.h"
#include "vboard/soc.h"
#include "vkernel/kernel.h"

VK_DECLARE_MODULE(orvokbd)

namespace orvokbd_test {

constexpr const char* kDevice = "Orvo Keyboard";
constexpr unsigned kScanTicks = 20;

// An event without its time: {type, code, value}.
struct Ev {
  unsigned type, code;
  int value;
  bool operator==(const Ev& o) const { return type == o.type && code == o.code && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
  if (e.type == EV_SYN && e.code == SYN_REPORT && e.value == 0) return os << "SYN";
  if (e.type == EV_KEY) return os << "KEY " << e.code << "=" << e.value;
  return os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}
using Evs = std::vector<Ev>;

inline Ev press(unsigned code) { return {EV_KEY, code, 1}; }
inline Ev release(unsigned code) { return {EV_KEY, code, 0}; }
const Ev kSyn = {EV_SYN, SYN_REPORT, 0};

class Board : public ::testing::Test {
 protected:
  void TearDown() override {
    if (reader_ > 0) k.input().close(reader_);
    if (k.loaded(mod)) k.unload(mod);
    for (const std::string& v : k.violations()) ADD_FAILURE() << "kernel: " << v;
    for (const std::string& f : soc.faults()) ADD_FAILURE() << "bus: " << f;
    EXPECT_EQ(k.memory().live(), 0u);
    EXPECT_EQ(k.time().pending_timers(), 0u);
  }

  // Loads the module and opens a reader on its device.
  void load() {
    ASSERT_EQ(k.load(mod), 0);
    reader_ = k.input().open(kDevice);
    ASSERT_GT(reader_, 0);
  }

  void scan() { k.time().advance(kScanTicks); }

  // The driver's input_event calls since the last look.
  Evs reported() {
    Evs out;
    for (const vkernel::InputCall& c : k.input().calls()) out.push_back({c.type, c.code, c.value});
    k.input().clear_calls();
    return out;
  }

  // What the reader got since the last look.
  Evs received() {
    Evs out;
    for (const vkernel::InputEvent& e : k.input().read(reader_)) out.push_back({e.type, e.code, e.value});
    return out;
  }

  vboard::Soc soc;
  vkernel::Standalone box_{&soc};
  vkernel::Kernel& k = box_.kernel;
  const vkernel::ModuleRef mod = vk_module_orvokbd();
  int reader_ = 0;
};

}  // namespace orvokbd_test
