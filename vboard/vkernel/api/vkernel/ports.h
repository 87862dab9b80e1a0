// Port I/O onto the SoC's bus, and busy-wait delays, in the order the
// module made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vkernel/record.h"

namespace vboard {
class Bus;
}

namespace vkernel {

// One port access or delay.
struct IoAccess {
  enum Op : char { kRead = 'r', kWrite = 'w', kDelay = 'd' };
  Op op;
  unsigned width;  // bytes; 0 for a delay
  uint32_t addr;   // bus address (KSEG1); 0 for a delay
  uint32_t value;  // value read or written; microseconds for a delay
  bool operator==(const IoAccess& o) const {
    return op == o.op && width == o.width && addr == o.addr && value == o.value;
  }
};
std::string format(const IoAccess& a);

class Ports {
 public:
  // The trace keeps the newest accesses, at most this many (see bounded.h).
  static constexpr size_t kTraced = 64 * 1024;

  Ports(Locks& locks, Record& record, vboard::Bus* bus) : locks_(locks), record_(record), bus_(bus) {}
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  // --- For tests and the machine.
  const std::vector<IoAccess>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  void set_bus(vboard::Bus* bus) { bus_ = bus; }
  unsigned long long usecs() const { return usecs_; }  // total busy-wait

  // --- The kernel's side. addr is the port address (mips_io_port_base
  // added).
  uint32_t read(unsigned long addr, unsigned width);
  void write(unsigned long addr, unsigned width, uint32_t value);
  void udelay(unsigned long usecs);

 private:
  Locks& locks_;
  Record& record_;
  vboard::Bus* bus_;
  std::vector<IoAccess> trace_;
  unsigned long long usecs_ = 0;
};

}  // namespace vkernel
