// The AC'97 codec behind /dev/mixer, as its driver's private requests show
// it: 64 sixteen-bit registers at the even numbers 0x00-0x7E, reached by
// addressing a register and then writing or reading it, and the speaker
// and earphone switches. The addressed register belongs to the open file,
// as the driver keeps it in its per-file state. Registers are plain
// storage; what a bit does on the real codec is not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "vboard/device.h"

namespace vboard {

class Mixer : public std::enable_shared_from_this<Mixer> {
 public:
  static constexpr Request kGetReg = ioc::make(ioc::kRead, 'f', 0x14, 2);
  static constexpr Request kSetReg = ioc::make(ioc::kWrite, 'f', 0x15, 2);
  static constexpr Request kSetIndex = ioc::make(ioc::kWrite, 'f', 0x16, 2);
  static constexpr Request kSpeakerEna = ioc::make(ioc::kWrite, 'f', 0x18, 2);
  static constexpr Request kEarphoneEna = ioc::make(ioc::kWrite, 'f', 0x19, 2);
  static constexpr int kRegisters = 64;
  using Registers = std::array<uint16_t, kRegisters>;  // [reg / 2]

  // Registers start from the given values, switches off.
  explicit Mixer(const Registers& defaults = {}) : regs_(defaults) {}

  // The node face: the driver's requests, each with a 2-byte value. A value
  // or read request needs a register addressed on the same file first.
  // Needs the model in a shared_ptr.
  std::shared_ptr<Device> node();

  // Register numbers are the codec's (even, < 0x80).
  uint16_t reg(unsigned number) const { return regs_.at(number / 2); }
  void set_reg(unsigned number, uint16_t value) { regs_.at(number / 2) = value; }
  const Registers& registers() const { return regs_; }
  bool speaker() const { return speaker_; }
  bool earphone() const { return earphone_; }

 private:
  class OpenFile;

  Registers regs_;
  bool speaker_ = false;
  bool earphone_ = false;
};

}  // namespace vboard
