#include "vboard/soc.h"

#include <cstdio>
#include <stdexcept>

#include "vboard/bounded.h"

namespace vboard {

namespace {

using board::Access;
using board::kRegisters;

// The address map: one region per register block, at its base, holding the
// block's rows of the description (they are grouped by block there).
struct Region {
  uint32_t base = 0;
  uint8_t first = 0, end = 0;  // register indices
};

constexpr std::array<Region, board::kBlockCount> make_map() {
  std::array<Region, board::kBlockCount> map{};
  for (size_t b = 0; b < board::kBlockCount; ++b) map[b].base = board::kBlocks[b].base;
  for (uint8_t i = 0; i < board::kRegCount; ++i) {
    Region& r = map[kRegisters[i].block];
    if (r.first == r.end) r.first = i;
    r.end = uint8_t(i + 1);
  }
  return map;
}
constexpr std::array<Region, board::kBlockCount> kMap = make_map();

// The register index at addr, or -1.
int find(uint32_t addr) {
  for (const Region& region : kMap) {
    if (addr - region.base >= board::kBlockSize) continue;
    for (int i = region.first; i < region.end; ++i)
      if (addr - region.base == kRegisters[i].offset) return i;
    return -1;
  }
  return -1;
}

uint32_t width_mask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

Soc::Soc() {
  for (size_t i = 0; i < regs_.size(); ++i) regs_[i] = kRegisters[i].reset;
}

void Soc::fault(const char* what, uint32_t addr, unsigned width) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: %u-bit access at 0x%08X", what, width * 8, static_cast<unsigned>(addr));
  keep_newest(faults_, std::string(text), kFaultsKept);
}

uint32_t& Soc::storage(int r) {
  const board::Register& reg = kRegisters[r];
  return regs_[reg.target >= 0 ? reg.target : r];
}

bool Soc::clocked(board::Block b) const {
  const int clock = board::kBlocks[b].port.clock;
  return clock < 0 || (regs_[clock] & 1u) != 0;
}

// A pin reads its outside level while it is an input and its own output
// level while it drives. Unused lines are pulled up; a port answers only
// while it is clocked, and only on the lines it has.
uint32_t Soc::pins(board::Block b) const {
  const board::Port& port = board::kBlocks[b].port;
  if (!clocked(b)) return 0;
  const uint32_t outside = ~(static_cast<uint32_t>(keys_) & board::key_lines(b));
  const uint32_t driving = port.direction_is_input ? ~regs_[port.direction] : regs_[port.direction];
  return ((driving & regs_[port.output]) | (~driving & outside)) & port.lines;
}

uint32_t Soc::load(int r) const {
  const board::Register& reg = kRegisters[r];
  if (reg.access == Access::kPins) return pins(reg.block);
  return regs_[reg.target >= 0 ? reg.target : r];
}

uint32_t Soc::peek(uint32_t addr) const {
  const int r = find(addr);
  if (r < 0) throw std::invalid_argument("no register at this address");
  return load(r);
}

void Soc::poke(uint32_t addr, uint32_t value) {
  const int r = find(addr);
  if (r < 0 || kRegisters[r].access == Access::kPins) throw std::invalid_argument("no storage to poke at this address");
  storage(r) = value & width_mask(kRegisters[r].width);
}

uint32_t Soc::read(uint32_t addr, unsigned width) {
  const int r = find(addr);
  if (r < 0) {
    fault("read of no register", addr, width);
    return 0xFFFFFFFFu;
  }
  if (width != kRegisters[r].width) {
    fault("read at the wrong width", addr, width);
    return 0xFFFFFFFFu;
  }
  return load(r);
}

void Soc::write(uint32_t addr, unsigned width, uint32_t value) {
  const int r = find(addr);
  if (r < 0) {
    fault("write to no register", addr, width);
    return;
  }
  const board::Register& reg = kRegisters[r];
  if (width != reg.width) {
    fault("write at the wrong width", addr, width);
    return;
  }
  uint32_t& word = storage(r);
  switch (reg.access) {
    case Access::kPlain:
      word = value & width_mask(width);
      break;
    case Access::kSetOnly:
      word |= value;
      break;
    case Access::kSet:
    case Access::kClear:
      if (reg.access == Access::kSet)
        word |= value;
      else
        word &= ~value;
      if (reg.releases >= 0) regs_[reg.releases] &= ~value;
      break;
    case Access::kWriteEnable: {
      if (!clocked(reg.block)) break;
      const uint32_t enabled = value >> 16;
      word = (word & ~enabled) | (value & enabled);
      break;
    }
    case Access::kPins:
      fault("write to a read-only register", addr, width);
      break;
  }
}

// A port line is on while its port is clocked and it drives a high level; a
// latch bit while it is low.
bool Soc::output(const board::Output& o) const {
  const board::Register& reg = kRegisters[o.reg];
  if (o.drive == board::Drive::kLatchBit) return (regs_[o.reg] & o.mask) == 0;
  const board::Port& port = board::kBlocks[reg.block].port;
  const uint32_t driving = port.direction_is_input ? ~regs_[port.direction] : regs_[port.direction];
  return clocked(reg.block) && (driving & o.mask) != 0 && (regs_[port.output] & o.mask) != 0;
}

bool Soc::led(int n) const {
  if (n < board::kLed0 || n > board::kLed2) throw std::out_of_range("the board has LEDs 0-2");
  return output(board::kOutputs[n]);
}

bool Soc::host_power() const { return output(board::kOutputs[board::kHostPower]); }

}  // namespace vboard
