/*
 * Carries port reads and writes to the board's bus and keeps the latest kTraced accesses, delays
 * included, in a ring. Addresses lose the mips_io_port_base offset before they reach the bus or
 * the trace. With no bus attached, an access is a misuse but is still traced, and a read gives all
 * ones in its width.
 */
#include "vkernel/ports.h"

#include <cstdio>

#include "asm/io.h"
#include "vboard/bus.h"
#include "vboard/hidden_lock.h"

namespace vkernel {

using vboard::HiddenLock;

std::string format(const IoAccess& a) {
  char text[64];
  if (a.op == IoAccess::kDelay)
    std::snprintf(text, sizeof text, "udelay(%u)", static_cast<unsigned>(a.value));
  else
    std::snprintf(text, sizeof text, "%s%u 0x%08X %s 0x%08X", a.op == IoAccess::kRead ? "in" : "out",
                  a.width * 8, static_cast<unsigned>(a.addr), a.op == IoAccess::kRead ? "->" : "<-",
                  static_cast<unsigned>(a.value));
  return text;
}

std::vector<IoAccess> Ports::trace() const {
  HiddenLock hold(locks_.model);
  std::vector<IoAccess> out;
  out.reserve(traced_);
  // Adding kTraced keeps the unsigned difference from wrapping below zero. With a ring of 8, next_
  // 3 and traced_ 5, the oldest entry is at 6.
  const size_t first = (next_ + kTraced - traced_) % kTraced;
  for (size_t i = 0; i < traced_; ++i) out.push_back(ring_[(first + i) % kTraced]);
  return out;
}

void Ports::clear_trace() {
  HiddenLock hold(locks_.model);
  // next_ can stay where it is, since trace() counts back from it.
  traced_ = 0;
}

// With the model's lock held.
void Ports::traced(const IoAccess& a) {
  if (!ring_) ring_.reset(new IoAccess[kTraced]);
  ring_[next_] = a;
  next_ = (next_ + 1) % kTraced;
  if (traced_ < kTraced) ++traced_;
}

void Ports::udelay(unsigned long usecs) {
  HiddenLock hold(locks_.model);
  usecs_ += usecs;
  traced(IoAccess{IoAccess::kDelay, 0, 0, static_cast<uint32_t>(usecs)});
}

uint32_t Ports::read(unsigned long addr, unsigned width) {
  HiddenLock hold(locks_.model);
  const auto bus_addr = static_cast<uint32_t>(addr - mips_io_port_base);
  uint32_t v = 0xFFFFFFFFu;
  if (bus_ == nullptr)
    record_.misuse("port read with no bus attached");
  else
    v = bus_->read(bus_addr, width);
  // A one-byte read keeps the low 8 bits. Width 4 must skip this, as shifting a 32-bit value by 32
  // is undefined.
  if (width < 4) v &= (1u << (width * 8)) - 1;
  traced(IoAccess{IoAccess::kRead, width, bus_addr, v});
  return v;
}

void Ports::write(unsigned long addr, unsigned width, uint32_t value) {
  HiddenLock hold(locks_.model);
  const auto bus_addr = static_cast<uint32_t>(addr - mips_io_port_base);
  traced(IoAccess{IoAccess::kWrite, width, bus_addr, value});
  if (bus_ == nullptr)
    record_.misuse("port write with no bus attached");
  else
    bus_->write(bus_addr, width, value);
}

}  // namespace vkernel
