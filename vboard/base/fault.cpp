#include "vboard/fault.h"

#include <cstdlib>
#include <sstream>

namespace vboard {

namespace {

bool parse_number(const std::string& s, unsigned long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoul(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) parts.push_back(item);
  return parts;
}

}  // namespace

bool Fault::hits() {
  ++seen;
  return seen >= first && (times == 0 || seen < first + times);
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
    Fault f;
    f.node = args[0];
    unsigned long a = 0;
    if (kind == "missing" && args.size() == 1) {
      f.op = Op::kOpen;
      f.err = ENOENT;
    } else if (kind == "mmap" && args.size() == 1) {
      f.op = Op::kMmap;
      f.err = ENOMEM;
    } else if ((kind == "short" || kind == "shortwrite") && args.size() == 2 && parse_number(args[1], &a)) {
      f.op = kind == "short" ? Op::kRead : Op::kWrite;
      f.err = 0;
      f.cut = a;
    } else if (kind == "close" && args.size() == 1) {
      f.op = Op::kClose;
    } else if (kind == "read" && args.size() <= 2 && (args.size() == 1 || parse_number(args[1], &a))) {
      f.op = Op::kRead;
      if (args.size() == 2) {
        if (a == 0 || a > 4095) return false;
        f.err = int(a);
      }
    } else if (kind == "ioctl" && (args.size() == 2 || args.size() == 3) && parse_number(args[1], &a) &&
               a <= 0xffffffffUL) {
      f.op = Op::kIoctl;
      f.request = uint32_t(a);
      unsigned long nth = 0;
      if (args.size() == 3 && !parse_number(args[2], &nth)) return false;
      // nth 0 (or none) fails every use; n fails the nth only.
      if (nth) {
        f.first = unsigned(nth);
        f.times = 1;
      }
    } else {
      return false;
    }
    faults.push_back(f);
  }
  out->insert(out->end(), faults.begin(), faults.end());
  return true;
}

}  // namespace vboard
