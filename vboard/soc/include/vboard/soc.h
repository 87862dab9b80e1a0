// The system-on-chip as the kernel modules see it: the register blocks of
// the board description (vboard/board.h) on an address map, each register
// at its KSEG1 address and width and behaving as its row declares. The other
// face is for tests: lines to pull (the keys), levels to read back (LEDs,
// host power) and raw register access.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/bus.h"

namespace vboard {

// Register addresses, by the board description's rows.
namespace reg {
constexpr uint32_t at(board::Reg r) { return board::kRegisters[r].address(); }
constexpr uint32_t kSysPinFunc = at(board::kSysPinFunc);
constexpr uint32_t kSysTristate = at(board::kSysTristate);
constexpr uint32_t kSysOutputSet = at(board::kSysOutputSet);
constexpr uint32_t kSysOutputClear = at(board::kSysOutputClear);
constexpr uint32_t kSysPinState = at(board::kSysPinState);
constexpr uint32_t kGpio2Dir = at(board::kGpio2Dir);
constexpr uint32_t kGpio2Output = at(board::kGpio2Output);
constexpr uint32_t kGpio2PinState = at(board::kGpio2PinState);
constexpr uint32_t kGpio2IntEnable = at(board::kGpio2IntEnable);
constexpr uint32_t kGpio2Enable = at(board::kGpio2Enable);
constexpr uint32_t kStaticConfig = at(board::kStaticConfig);
constexpr uint32_t kStaticTiming = at(board::kStaticTiming);
constexpr uint32_t kLatchLed2 = at(board::kLatchLed2);
constexpr uint32_t kLatchLed1 = at(board::kLatchLed1);
}  // namespace reg

// Key word bits (1 = key down), as the scanners build them, by key name.
namespace key {
constexpr uint8_t kLeft = board::key("left").bit(), kRight = board::key("right").bit();
constexpr uint8_t kDown = board::key("down").bit(), kUp = board::key("up").bit();
constexpr uint8_t kEnter = board::key("enter").bit(), kSpace = board::key("space").bit();
constexpr uint8_t kTab = board::key("tab").bit(), kPower = board::key("power").bit();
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
  // What the processor would read, without side effects.
  uint32_t load(int r) const;
  // Where a register keeps its contents: its own word or its pair's.
  uint32_t& storage(int r);
  uint32_t pins(board::Block b) const;
  bool clocked(board::Block b) const;
  bool output(const board::Output& o) const;
  void fault(const char* what, uint32_t addr, unsigned width);

  uint8_t keys_ = 0;
  std::array<uint32_t, board::kRegCount> regs_;
  std::vector<std::string> faults_;
};

}  // namespace vboard
