// Port I/O onto the SoC's bus, and busy-wait delays, in the order the
// module made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // The trace keeps the newest accesses, at most this many, in a ring
  // taken once: a module polling the ports costs no allocation per access.
  static constexpr size_t kTraced = 64 * 1024;

  Ports(Locks& locks, Record& record, vboard::Bus* bus) : locks_(locks), record_(record), bus_(bus) {}
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  // --- For tests and the machine.
  std::vector<IoAccess> trace() const;  // oldest first
  void clear_trace();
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
  void traced(const IoAccess& a);

  vboard::Bus* bus_;
  std::unique_ptr<IoAccess[]> ring_;  // kTraced entries once anything is traced
  size_t next_ = 0;             // where the next access goes
  size_t traced_ = 0;           // how many of the ring hold accesses
  unsigned long long usecs_ = 0;
};

}  // namespace vkernel
