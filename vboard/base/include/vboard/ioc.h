// Request numbers as the device's MIPS kernel lays them out: direction in
// bits 29-31 (1 none, 2 read, 4 write), size in bits 16-28, type 8-15,
// number 0-7. Decoded by this layout, never by the host's macros. A request
// is 32 bits on the device; the node table masks what a 64-bit host passes
// once, so every model sees the device's value.
#pragma once

#include <cstdint>

namespace vboard {

using Request = uint32_t;

namespace ioc {
constexpr Request kNone = 1, kRead = 2, kWrite = 4;
constexpr Request make(Request dir, Request type, Request nr, Request size) {
  return (dir << 29) | ((size & 0x1fff) << 16) | ((type & 0xff) << 8) | (nr & 0xff);
}
constexpr Request dir(Request req) { return (req >> 29) & 7; }
constexpr Request size(Request req) { return (req >> 16) & 0x1fff; }
constexpr Request of(unsigned long host_request) { return Request(host_request & 0xffffffffUL); }
}  // namespace ioc

}  // namespace vboard
