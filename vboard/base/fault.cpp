/*
 * Builds injected faults, from code or from a list such as missing=/dev/ts;read=/dev/x:5, and
 * decides which uses they strike. parse_faults() splits the list at semicolons, looks up each kind
 * in fault_kinds() and hands the node and its arguments to that row's make function, which checks
 * them and calls the same factories that code can use. Each Fault keeps its own count of uses in
 * seen, which hits() moves on.
 */
#include "vboard/fault.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vboard {

// Digits only: strtoul would also take a sign ("-1" is its largest value)
// and leading blanks.
bool parse_number(const std::string& s, unsigned long* v) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  // strtoul sets errno only on failure, so an old value must be cleared first.
  errno = 0;
  *v = std::strtoul(s.c_str(), &end, 0);
  // Base 0 takes 0x10 as 16 and 010 as 8. Trailing text such as 12x fails, though *v has been
  // written by then.
  return errno == 0 && *end == '\0';
}

namespace {

// Every part, a trailing empty one too, so "missing=/dev/x:" is not taken
// for "missing=/dev/x".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(s.substr(start, at - start));
  // Runs even for an empty string, so the result has at least one part, which parse_faults()
  // relies on for parts[0].
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

bool Fault::hits() {
  // Every call counts as a use, hit or not. With first 3 and times 2 the third and fourth calls
  // hit; with times 0 the third and those after it.
  ++seen;
  return seen >= first && (times == 0 || seen < first + times);
}

Fault Fault::missing(const std::string& node, int err) { return failing(node, Op::kOpen, err); }

Fault Fault::failing(const std::string& node, Op op, int err) {
  Fault f;
  f.node = node;
  f.op = op;
  f.err = err;
  return f;
}

Fault Fault::ioctl(const std::string& node, uint32_t request, unsigned nth, int err) {
  Fault f = failing(node, Op::kIoctl, err);
  f.request = request;
  // nth 3 gives first 3 and times 1, so only the third use passes hits(); 0 leaves the defaults.
  if (nth) {
    f.first = nth;
    f.times = 1;
  }
  return f;
}

Fault Fault::short_read(const std::string& node, size_t at_most) {
  Fault f = failing(node, Op::kRead, 0);
  f.cut = at_most;
  return f;
}

Fault Fault::short_write(const std::string& node, size_t at_most) {
  Fault f = failing(node, Op::kWrite, 0);
  f.cut = at_most;
  return f;
}

namespace {

// A kind that takes the node alone.
template <Op op, int err>
bool node_only(const std::vector<std::string>& parts, Fault* f) {
  if (parts.size() != 1) return false;
  *f = Fault::failing(parts[0], op, err);
  return true;
}

template <Fault (*cut)(const std::string&, size_t)>
bool cut_to(const std::vector<std::string>& parts, Fault* f) {
  unsigned long n = 0;
  if (parts.size() != 2 || !parse_number(parts[1], &n)) return false;
  *f = cut(parts[0], n);
  return true;
}

bool failing_read(const std::vector<std::string>& parts, Fault* f) {
  // Stands when no ERRNO is given; a given one must be 1 to 4095.
  unsigned long err = EIO;
  if (parts.size() > 2 || (parts.size() == 2 && !(parse_number(parts[1], &err) && err > 0 && err < 4096)))
    return false;
  *f = Fault::failing(parts[0], Op::kRead, int(err));
  return true;
}

// nth 0 (or none) fails every use; n fails the nth only.
bool failing_ioctl(const std::vector<std::string>& parts, Fault* f) {
  unsigned long request = 0, nth = 0;
  // unsigned long may be wider than 32 bits, so the request is checked before the cast.
  if (parts.size() < 2 || parts.size() > 3 || !parse_number(parts[1], &request) || request > 0xffffffffUL ||
      (parts.size() == 3 && !parse_number(parts[2], &nth)))
    return false;
  *f = Fault::ioctl(parts[0], uint32_t(request), unsigned(nth));
  return true;
}

}  // namespace

const std::vector<FaultKind>& fault_kinds() {
  static const std::vector<FaultKind> kinds = {
      {"missing", "NODE", "open and access fail with ENOENT", node_only<Op::kOpen, ENOENT>},
      {"ioctl", "NODE:REQUEST[:NTH]", "the request fails with EIO, every time or the NTH only",
       failing_ioctl},
      {"mmap", "NODE", "mmap fails with ENOMEM", node_only<Op::kMmap, ENOMEM>},
      {"short", "NODE:BYTES", "a read returns at most BYTES", cut_to<Fault::short_read>},
      {"shortwrite", "NODE:BYTES", "a write hands the driver at most BYTES", cut_to<Fault::short_write>},
      {"close", "NODE", "close fails with EIO", node_only<Op::kClose, EIO>},
      {"read", "NODE[:ERRNO]", "a read fails with ERRNO (EIO)", failing_read},
  };
  return kinds;
}

bool parse_faults(const std::string& list, std::vector<Fault>* out) {
  std::vector<Fault> faults;
  for (const std::string& item : split(list, ';')) {
    // Lets an empty list, a doubled semicolon or a trailing one pass.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string kind = item.substr(0, eq);
    const std::vector<std::string> parts = split(item.substr(eq + 1), ':');
    if (parts[0].empty()) return false;
    auto k = std::find_if(fault_kinds().begin(), fault_kinds().end(),
                          [&](const FaultKind& fk) { return kind == fk.name; });
    Fault f;
    if (k == fault_kinds().end() || !k->make(parts, &f)) return false;
    faults.push_back(f);
  }
  // Reached only when every item was good: a bad list adds nothing to *out.
  out->insert(out->end(), faults.begin(), faults.end());
  return true;
}

}  // namespace vboard
