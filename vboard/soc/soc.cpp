#include "vboard/soc.h"

#include <cstdio>
#include <stdexcept>

#include "vboard/bounded.h"

namespace vboard {

namespace {

constexpr uint32_t kLed0 = 1u << 19;      // system GPIO 19
constexpr uint32_t kHostPower = 1u << 8;  // GPIO2 bit 8
constexpr uint8_t kLatchLedBit = 0x02;    // low = lit

// Key word bits 0-1 are wired to system GPIO 0-1, bits 2-7 to GPIO2 2-7.
constexpr uint32_t kSysKeyLines = 0x03;
constexpr uint32_t kGpio2KeyLines = 0xFC;

}  // namespace

// How a register behaves beyond plain storage.
struct Soc::Reg {
  enum Kind { kStore, kTristate, kOutSet, kOutClear, kSysPins, kGpio2Out, kGpio2Pins };
  Kind kind;
  uint32_t addr;
  unsigned width;
  uint32_t Soc::*word;  // storage of a 32-bit register, if it has any
  uint8_t Soc::*byte;   // storage of an 8-bit register
};

const Soc::Reg* Soc::find(uint32_t addr) const {
  static const Reg kRegs[] = {
      {Reg::kStore, reg::kSysPinFunc, 4, &Soc::sys_pinfunc_, nullptr},
      {Reg::kTristate, reg::kSysTristate, 4, &Soc::sys_tristate_, nullptr},
      {Reg::kOutSet, reg::kSysOutputSet, 4, &Soc::sys_output_, nullptr},
      {Reg::kOutClear, reg::kSysOutputClear, 4, &Soc::sys_output_, nullptr},
      {Reg::kSysPins, reg::kSysPinState, 4, nullptr, nullptr},
      {Reg::kStore, reg::kGpio2Dir, 4, &Soc::gpio2_dir_, nullptr},
      {Reg::kGpio2Out, reg::kGpio2Output, 4, &Soc::gpio2_output_, nullptr},
      {Reg::kGpio2Pins, reg::kGpio2PinState, 4, nullptr, nullptr},
      {Reg::kStore, reg::kGpio2IntEnable, 4, &Soc::gpio2_inten_, nullptr},
      {Reg::kStore, reg::kGpio2Enable, 4, &Soc::gpio2_enable_, nullptr},
      {Reg::kStore, reg::kStaticConfig, 4, &Soc::static_config_, nullptr},
      {Reg::kStore, reg::kStaticTiming, 4, &Soc::static_timing_, nullptr},
      {Reg::kStore, reg::kLatchLed2, 1, nullptr, &Soc::latch_led2_},
      {Reg::kStore, reg::kLatchLed1, 1, nullptr, &Soc::latch_led1_},
  };
  for (const Reg& r : kRegs)
    if (r.addr == addr) return &r;
  return nullptr;
}

Soc::Soc() = default;

void Soc::fault(const char* what, uint32_t addr, unsigned width) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: %u-bit access at 0x%08X", what, width * 8, static_cast<unsigned>(addr));
  keep_newest(faults_, std::string(text), kFaultsKept);
}

// A pin reads its outside level while it is an input and its own output
// level while it drives. Unused lines are pulled up.
uint32_t Soc::sys_pin_state() const {
  uint32_t outside = ~(static_cast<uint32_t>(keys_) & kSysKeyLines);
  return (sys_tristate_ & outside) | (~sys_tristate_ & sys_output_);
}

// GPIO2 answers only while its clock is enabled; bits 16-31 do not exist.
uint32_t Soc::gpio2_pin_state() const {
  if (!gpio2_running()) return 0;
  uint32_t outside = ~(static_cast<uint32_t>(keys_) & kGpio2KeyLines);
  return ((gpio2_dir_ & gpio2_output_) | (~gpio2_dir_ & outside)) & 0xFFFFu;
}

uint32_t Soc::peek(uint32_t addr) const {
  const Reg* r = find(addr);
  if (r == nullptr) throw std::invalid_argument("no register at this address");
  switch (r->kind) {
    case Reg::kSysPins: return sys_pin_state();
    case Reg::kGpio2Pins: return gpio2_pin_state();
    default: return r->word != nullptr ? this->*(r->word) : this->*(r->byte);
  }
}

void Soc::poke(uint32_t addr, uint32_t value) {
  const Reg* r = find(addr);
  if (r == nullptr || r->kind == Reg::kSysPins || r->kind == Reg::kGpio2Pins)
    throw std::invalid_argument("no storage to poke at this address");
  if (r->word != nullptr)
    this->*(r->word) = value;
  else
    this->*(r->byte) = static_cast<uint8_t>(value);
}

uint32_t Soc::read(uint32_t addr, unsigned width) {
  const Reg* r = find(addr);
  if (r == nullptr) {
    fault("read of no register", addr, width);
    return 0xFFFFFFFFu;
  }
  if (width != r->width) {
    fault("read at the wrong width", addr, width);
    return 0xFFFFFFFFu;
  }
  return peek(addr);
}

void Soc::write(uint32_t addr, unsigned width, uint32_t value) {
  const Reg* r = find(addr);
  if (r == nullptr) {
    fault("write to no register", addr, width);
    return;
  }
  if (width != r->width) {
    fault("write at the wrong width", addr, width);
    return;
  }
  switch (r->kind) {
    case Reg::kStore:
      if (r->word != nullptr)
        this->*(r->word) = value;
      else
        this->*(r->byte) = static_cast<uint8_t>(value);
      break;
    case Reg::kTristate:
      sys_tristate_ |= value;
      break;
    case Reg::kOutSet:  // driving a level also takes the pin out of tristate
      sys_output_ |= value;
      sys_tristate_ &= ~value;
      break;
    case Reg::kOutClear:
      sys_output_ &= ~value;
      sys_tristate_ &= ~value;
      break;
    case Reg::kGpio2Out: {
      if (!gpio2_running()) break;
      uint32_t enabled = value >> 16;
      gpio2_output_ = (gpio2_output_ & ~enabled) | (value & enabled);
      break;
    }
    case Reg::kSysPins:
    case Reg::kGpio2Pins:
      fault("write to a read-only register", addr, width);
      break;
  }
}

bool Soc::led(int n) const {
  switch (n) {
    case 0: return (sys_tristate_ & kLed0) == 0 && (sys_output_ & kLed0) != 0;
    case 1: return (latch_led1_ & kLatchLedBit) == 0;
    case 2: return (latch_led2_ & kLatchLedBit) == 0;
    default: throw std::out_of_range("the board has LEDs 0-2");
  }
}

bool Soc::host_power() const {
  return gpio2_running() && (gpio2_dir_ & kHostPower) != 0 && (gpio2_output_ & kHostPower) != 0;
}

}  // namespace vboard
