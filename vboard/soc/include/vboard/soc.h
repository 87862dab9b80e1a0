// The system-on-chip as the kernel modules see it: the GPIO blocks, the
// static-bus chip-select pair and the board's two LED latches, each register
// at its KSEG1 address and width. The other face is for tests: lines to pull
// (the keys), levels to read back (LEDs, host power) and raw register access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvo_board.h"
#include "vboard/bus.h"

namespace vboard {

// The modules' own board description, so model and modules cannot drift.
namespace reg {
constexpr uint32_t kSysPinFunc = SYS_PINFUNC;
constexpr uint32_t kSysTristate = SYS_TRISTATE;
constexpr uint32_t kSysOutputSet = SYS_OUTPUTSET;
constexpr uint32_t kSysOutputClear = SYS_OUTPUTCLR;
constexpr uint32_t kSysPinState = SYS_PINSTATE;
constexpr uint32_t kGpio2Dir = GPIO2_DIR;
constexpr uint32_t kGpio2Output = GPIO2_OUTPUT;
constexpr uint32_t kGpio2PinState = GPIO2_PINSTATE;
constexpr uint32_t kGpio2IntEnable = GPIO2_INTEN;
constexpr uint32_t kGpio2Enable = GPIO2_ENABLE;
constexpr uint32_t kStaticConfig = STATIC_CONFIG;
constexpr uint32_t kStaticTiming = STATIC_TIMING;
constexpr uint32_t kLatchLed2 = LATCH_LED2;
constexpr uint32_t kLatchLed1 = LATCH_LED1;
}  // namespace reg

// Key word bits (1 = key down), as the scanners build them.
namespace key {
constexpr uint8_t kLeft = 0x01, kRight = 0x02, kDown = 0x04, kUp = 0x08;
constexpr uint8_t kEnter = 0x10, kSpace = 0x20, kTab = 0x40, kPower = 0x80;
}  // namespace key

class Soc : public Bus {
 public:
  Soc();

  // The processor's side.
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;

  // Keys, by key-word bit. A key pulls its line low; the pin-state
  // registers show it only while that pin is an input.
  void press(uint8_t keys) { keys_ |= keys; }
  void release(uint8_t keys) { keys_ &= static_cast<uint8_t>(~keys); }
  void set_keys(uint8_t keys) { keys_ = keys; }
  uint8_t keys() const { return keys_; }

  // Output levels as the board sees them: true = LED lit / host power on.
  bool led(int n) const;
  bool host_power() const;

  // Register contents without side effects, and raw stores that bypass the
  // register's write behaviour (to set up a state before a test).
  // Read-only registers peek as the processor would read them.
  uint32_t peek(uint32_t addr) const;
  void poke(uint32_t addr, uint32_t value);

  // Accesses that hit no register, or a register at the wrong width: the
  // newest, at most kFaultsKept (see bounded.h).
  static constexpr size_t kFaultsKept = 1024;
  const std::vector<std::string>& faults() const { return faults_; }
  void clear_faults() { faults_.clear(); }

 private:
  struct Reg;
  const Reg* find(uint32_t addr) const;
  uint32_t sys_pin_state() const;
  uint32_t gpio2_pin_state() const;
  bool gpio2_running() const { return (gpio2_enable_ & 1u) != 0; }
  void fault(const char* what, uint32_t addr, unsigned width);

  uint8_t keys_ = 0;
  uint32_t sys_pinfunc_ = 0;
  uint32_t sys_tristate_ = 0;  // 1 = input
  uint32_t sys_output_ = 0;
  uint32_t gpio2_dir_ = 0;     // 1 = output
  uint32_t gpio2_output_ = 0;  // bits 0-15
  uint32_t gpio2_inten_ = 0;
  uint32_t gpio2_enable_ = 0;
  uint32_t static_config_ = 0;
  uint32_t static_timing_ = 0;
  uint8_t latch_led2_ = 0xFF;  // bit 1 low = lit; all dark at reset
  uint8_t latch_led1_ = 0xFF;
  std::vector<std::string> faults_;
};

}  // namespace vboard
