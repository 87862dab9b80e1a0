// A fault injected into a device node: which operation fails, with which
// errno, from which use and how many times. Every model's faults are of
// this one kind, applied by the node table before (or, for close, after)
// the model sees the call; the runner's option string only parses into it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vboard/event.h"

namespace vboard {

struct Fault {
  std::string node;
  Op op = Op::kOpen;
  int err = EIO;         // the errno the call fails with; 0 for a cut read or write
  uint32_t request = 0;  // ioctl: the request it hits
  unsigned first = 1;    // the first use it hits, counted from 1
  unsigned times = 0;    // how many uses it hits from there; 0: every one
  size_t cut = 0;        // err 0: a read returns, a write hands the driver, at most this many
  unsigned seen = 0;     // uses so far (the table counts)

  // Counts a use; true when this one is hit.
  bool hits();

  // The usual ones.
  static Fault missing(const std::string& node, int err = ENOENT);  // open and access fail
  static Fault failing(const std::string& node, Op op, int err = EIO);
  // Every use of the request, or only the nth (from 1).
  static Fault ioctl(const std::string& node, uint32_t request, unsigned nth = 0, int err = EIO);
  static Fault short_read(const std::string& node, size_t at_most);
  static Fault short_write(const std::string& node, size_t at_most);
};

// One kind of item in a fault list ("KIND=NODE[:ARG...]"): what follows
// the node, what it does, and how it makes its fault from the parts after
// the '=' (the node first). The runner's usage lists these rows.
struct FaultKind {
  const char* name;
  const char* args;  // "NODE:REQUEST[:NTH]"
  const char* help;
  bool (*make)(const std::vector<std::string>& parts, Fault* f);
};
const std::vector<FaultKind>& fault_kinds();

// Parses "missing=/dev/fb0;ioctl=/dev/fb0:0x4602[:nth];mmap=/dev/fb0;
// short=/dev/ts:8;shortwrite=/dev/panelio:0;close=/dev/panelio;
// read=/dev/i2cdrv[:errno]" into faults. false on a malformed item, with
// *out untouched.
bool parse_faults(const std::string& list, std::vector<Fault>* out);

// A number as options write it: decimal, or 0x hex, and nothing else (no
// sign, no blanks, no trailing text).
bool parse_number(const std::string& s, unsigned long* v);

}  // namespace vboard
