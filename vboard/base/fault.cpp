#include "vboard/fault.h"

#include <cctype>
#include <cstdlib>

namespace vboard {

namespace {

// Digits only: strtoul would also take a sign ("-1" is its largest value)
// and leading blanks.
bool parse_number(const std::string& s, unsigned long* v) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoul(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// Every part, a trailing empty one too, so "missing=/dev/x:" is not taken
// for "missing=/dev/x".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

bool Fault::hits() {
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

bool parse_faults(const std::string& list, std::vector<Fault>* out) {
  std::vector<Fault> faults;
  for (const std::string& item : split(list, ';')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string kind = item.substr(0, eq);
    const std::vector<std::string> args = split(item.substr(eq + 1), ':');
    if (args.empty() || args[0].empty()) return false;
    const std::string& node = args[0];
    unsigned long a = 0, nth = 0;
    if (kind == "missing" && args.size() == 1) {
      faults.push_back(Fault::missing(node));
    } else if (kind == "mmap" && args.size() == 1) {
      faults.push_back(Fault::failing(node, Op::kMmap, ENOMEM));
    } else if (kind == "short" && args.size() == 2 && parse_number(args[1], &a)) {
      faults.push_back(Fault::short_read(node, a));
    } else if (kind == "shortwrite" && args.size() == 2 && parse_number(args[1], &a)) {
      faults.push_back(Fault::short_write(node, a));
    } else if (kind == "close" && args.size() == 1) {
      faults.push_back(Fault::failing(node, Op::kClose));
    } else if (kind == "read" && args.size() == 1) {
      faults.push_back(Fault::failing(node, Op::kRead));
    } else if (kind == "read" && args.size() == 2 && parse_number(args[1], &a) && a > 0 && a < 4096) {
      faults.push_back(Fault::failing(node, Op::kRead, int(a)));
    } else if (kind == "ioctl" && (args.size() == 2 || args.size() == 3) && parse_number(args[1], &a) &&
               a <= 0xffffffffUL && (args.size() == 2 || parse_number(args[2], &nth))) {
      // nth 0 (or none) fails every use; n fails the nth only.
      faults.push_back(Fault::ioctl(node, uint32_t(a), unsigned(nth)));
    } else {
      return false;
    }
  }
  out->insert(out->end(), faults.begin(), faults.end());
  return true;
}

}  // namespace vboard
