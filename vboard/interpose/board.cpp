/*
 * Carries out the calls of the code under test against device models and keeps the record of them.
 * Opening a path finds its device, asks it for a File and files that under a real host descriptor;
 * later calls look the File up by this descriptor. Injected faults are consulted on the way and
 * may replace the driver's answer or shorten it. An entry is begun before the driver runs and
 * appended with its result afterwards. Install selects the board that current() returns.
 */
#include "vboard/board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "real.h"

namespace vboard {

ssize_t File::read(void*, size_t) { return -EINVAL; }
ssize_t File::write(const void*, size_t) { return -EINVAL; }
long File::ioctl(unsigned long, void*) { return -ENOTTY; }
int File::tcflush(int) { return -ENOTTY; }
void* File::mmap(void*, size_t, int, int, off_t, int* err) {
  *err = -ENODEV;
  return MAP_FAILED;
}
// By default the size comes from the request number itself: 0x4602 has zero in bits 16-28, so no
// argument bytes are recorded.
size_t File::ioctl_arg_size(unsigned long request) const { return ioc::size(request); }

// A read of 8 that returned the two bytes 01 and 02 becomes "/dev/ts read 8 [01 02] = 2". The time
// is not printed.
std::string format(const TraceEntry& e) {
  std::ostringstream out;
  out << e.node << ' ' << e.op;
  char num[32];
  if (e.op == "open") {
    std::snprintf(num, sizeof num, " flags=0x%x", unsigned(e.flags));
    out << num;
  } else if (e.op == "ioctl") {
    std::snprintf(num, sizeof num, " 0x%08lx", e.request);
    out << num;
  } else if (e.op != "close") {
    out << ' ' << e.request;
  }
  if (!e.bytes.empty()) {
    out << " [";
    for (size_t i = 0; i < e.bytes.size(); ++i) {
      std::snprintf(num, sizeof num, "%s%02x", i ? " " : "", e.bytes[i]);
      out << num;
    }
    out << ']';
  }
  out << " = " << e.result;
  return out.str();
}

namespace {

bool parse_number(const std::string& s, unsigned long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno, so a stale value must be cleared first. Base 0
  // accepts 0x4602 as well as decimal.
  errno = 0;
  *v = std::strtoul(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// Empty parts between separators are kept, but a separator at the very end adds none, and an empty
// string gives no parts.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) parts.push_back(item);
  return parts;
}

}  // namespace

// Items take effect as they are read, so those ahead of a malformed one stay in force when this
// returns false.
bool Faults::parse(const std::string& list) {
  for (const std::string& item : split(list, ';')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string kind = item.substr(0, eq);
    std::vector<std::string> args = split(item.substr(eq + 1), ':');
    if (args.empty() || args[0].empty()) return false;
    unsigned long a = 0, b = 0;
    if (kind == "missing" && args.size() == 1) {
      missing[args[0]] = ENOENT;
    } else if (kind == "mmap" && args.size() == 1) {
      mmap[args[0]] = ENOMEM;
    } else if (kind == "short" && args.size() == 2 && parse_number(args[1], &a)) {
      short_read[args[0]] = a;
    } else if (kind == "shortwrite" && args.size() == 2 && parse_number(args[1], &a)) {
      short_write[args[0]] = a;
    } else if (kind == "close" && args.size() == 1) {
      close[args[0]] = EIO;
    } else if (kind == "ioctl" && (args.size() == 2 || args.size() == 3) && parse_number(args[1], &a) &&
               (args.size() == 2 || parse_number(args[2], &b))) {
      // Without a third argument b is still 0, which fails every use; "ioctl=/dev/fb0:0x4602:2"
      // fails only the second.
      requests.push_back({args[0], a, unsigned(b), EIO});
    } else {
      return false;
    }
  }
  return true;
}

Board::Board(Clock::Mode clock) : clock_(clock) {}

Board::~Board() { close_all(); }

// close() erases the entry it is given, which is what ends this loop, and the closes appear in the
// trace.
void Board::close_all() {
  while (!files_.empty()) close(files_.begin()->first);
}

void Board::add(const std::string& path, std::shared_ptr<Device> dev) { devices_[path] = std::move(dev); }

// The board keeps ownership; the pointer is borrowed.
Device* Board::device(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : it->second.get();
}

void Board::set_sandbox(const std::string& dir) {
  sandbox_ = dir;
  real::mkdir(dir.c_str(), 0777);
}

std::string Board::map_path(const std::string& path) const {
  // The prefix must end at a path component: with sandbox /tmp/s, /mnt/hd/a becomes /tmp/s/a,
  // while /mnt/hdx is left alone.
  static const std::string kDisk = "/mnt/hd";
  if (path.compare(0, kDisk.size(), kDisk) != 0 || (path.size() > kDisk.size() && path[kDisk.size()] != '/'))
    return path;
  // Without a sandbox the disk is simply absent: a test must never reach the
  // host's own /mnt/hd.
  if (sandbox_.empty()) return "/nonexistent-vboard-disk" + path.substr(kDisk.size());
  return sandbox_ + path.substr(kDisk.size());
}

// Stamped before the driver runs, so time that passes during the call does not shift the entry.
TraceEntry Board::begin(const std::string& node, const char* op, int flags, unsigned long request) const {
  TraceEntry e{node, op, flags, request, {}, 0};
  e.time_ns = clock_.now();
  return e;
}

// Any time the caller filled in is overwritten.
void Board::note(TraceEntry e) {
  e.time_ns = clock_.now();
  trace_.push_back(std::move(e));
}

int Board::open(const std::string& path, int flags) {
  TraceEntry e = begin(path, "open", flags, 0);
  auto dev = devices_.find(path);
  auto missing = faults_.missing.find(path);
  // Looked up first, so a path listed as missing fails even when a device is there, and the driver
  // is not asked.
  if (missing != faults_.missing.end()) {
    e.result = -missing->second;
  } else if (dev == devices_.end()) {
    e.result = -ENOENT;
  } else {
    int err = 0;
    std::unique_ptr<File> file = dev->second->open(flags, &err);
    if (!file) {
      // A driver that refuses without giving a reason is reported as -ENODEV.
      e.result = err ? err : -ENODEV;
    } else {
      int backing = file->backing_fd();
      // The number must come from the host, so that it cannot clash with the process's other
      // descriptors. The /dev/null one merely holds the place.
      int fd = backing >= 0 ? real::fcntl_dupfd(backing) : real::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        e.result = -errno;
      } else {
        files_[fd] = Open{path, std::move(file)};
        e.result = fd;
      }
    }
  }
  trace_.push_back(e);
  return int(e.result);
}

int Board::close(int fd) {
  auto it = files_.find(fd);
  // A descriptor the board does not own leaves no trace entry.
  if (it == files_.end()) return -EBADF;
  TraceEntry e = begin(it->second.path, "close", 0, 0);
  // As on Linux, a close that reports an error has still released the file.
  auto fault = faults_.close.find(it->second.path);
  const int err = fault == faults_.close.end() ? 0 : -fault->second;
  // Destroys the File and the stored path, so the path's last use has to come before this.
  files_.erase(it);
  // A failure of the host's close takes precedence over the injected one.
  e.result = real::close(fd) < 0 ? -errno : err;
  trace_.push_back(e);
  return int(e.result);
}

ssize_t Board::read(int fd, void* buf, size_t count) {
  // at() throws for an unknown descriptor, so callers must have checked owns() first. The same
  // holds for the calls below.
  Open& o = files_.at(fd);
  TraceEntry e = begin(o.path, "read", 0, count);
  // The driver produces a whole answer but only part of it reaches the
  // caller. Only the driver knows how many bytes its count stands for
  // (panelio counts records), so it writes where it always does, into the
  // caller's buffer, and the result is cut in its own unit.
  e.result = o.file->read(buf, count);
  auto cut = faults_.short_read.find(o.path);
  // Only a longer success is cut: with a limit of 8, a result of 16 becomes 8, while 4 or an errno
  // passes unchanged.
  if (cut != faults_.short_read.end() && e.result > 0 && size_t(e.result) > cut->second)
    e.result = ssize_t(cut->second);
  if (e.result > 0) e.bytes.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + e.result);
  trace_.push_back(e);
  return e.result;
}

ssize_t Board::write(int fd, const void* buf, size_t count) {
  Open& o = files_.at(fd);
  TraceEntry e = begin(o.path, "write", 0, count);
  // Records all that was offered, even if a fault lets less through; the result tells how much was
  // taken.
  e.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + count);
  // The driver takes only the first bytes; none at all reaches it at 0.
  auto cut = faults_.short_write.find(o.path);
  if (cut != faults_.short_write.end() && cut->second < count)
    e.result = cut->second == 0 ? 0 : o.file->write(buf, cut->second);
  else
    e.result = o.file->write(buf, count);
  trace_.push_back(e);
  return e.result;
}

long Board::ioctl(int fd, unsigned long request, void* arg) {
  Open& o = files_.at(fd);
  TraceEntry e = begin(o.path, "ioctl", 0, request);
  bool failed = false;
  // No early exit: all matching faults must count this use. With nth 2, the first use passes, the
  // second fails and the third passes again.
  for (Faults::Request& f : faults_.requests) {
    if (f.node != o.path || f.request != request) continue;
    ++f.seen;
    if (f.nth == 0 || f.nth == f.seen) {
      e.result = -f.err;
      failed = true;
    }
  }
  // An injected failure never reaches the driver, so the model's state stays as it was.
  if (!failed) e.result = o.file->ioctl(request, arg);
  size_t n = o.file->ioctl_arg_size(request);
  // Copied after the call, so data the driver returned is included. The argument must have n
  // readable bytes even when the request failed.
  if (arg && n) e.bytes.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + n);
  trace_.push_back(e);
  return e.result;
}

int Board::tcflush(int fd, int queue) {
  Open& o = files_.at(fd);
  TraceEntry e = begin(o.path, "tcflush", 0, unsigned(queue));
  e.result = o.file->tcflush(queue);
  trace_.push_back(e);
  return int(e.result);
}

void* Board::mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
  Open& o = files_.at(fd);
  TraceEntry e = begin(o.path, "mmap", prot, length);
  void* p = MAP_FAILED;
  auto fault = faults_.mmap.find(o.path);
  if (fault != faults_.mmap.end()) {
    *err = -fault->second;
  } else {
    *err = 0;
    p = o.file->mmap(addr, length, prot, flags, offset, err);
  }
  // Success is recorded as 0 rather than the address, which can differ between runs.
  e.result = p == MAP_FAILED ? *err : 0;
  trace_.push_back(e);
  return p;
}

int Board::system(const std::string& command) {
  commands_.push_back(command);
  static const std::string kMkdir = "mkdir ";
  // The rest of the command is taken whole as one path; no shell splits it.
  if (command.compare(0, kMkdir.size(), kMkdir) == 0) {
    std::string dir = map_path(command.substr(kMkdir.size()));
    // 1 << 8 is 256, the wait status of a command that exited with 1.
    return real::mkdir(dir.c_str(), 0777) == 0 ? 0 : 1 << 8;
  }
  if (command == "sync") {
    ::sync();
    return 0;
  }
  // Power-off, reboot and anything else: recorded, never run on the host.
  return 0;
}

namespace {
Board* g_current = nullptr;
std::thread::id g_install_thread;
}  // namespace

Board* current() { return g_current; }
// Before any install the stored id is the default one, which matches no running thread, so this is
// false.
bool on_install_thread() { return std::this_thread::get_id() == g_install_thread; }

// The old values are saved before the body overwrites them. Only a pointer to the board is kept,
// so it must outlive the Install.
Install::Install(Board& b) : previous_(g_current), previous_thread_(g_install_thread) {
  g_current = &b;
  g_install_thread = std::this_thread::get_id();
}

// Nested installs must end in reverse order, or an older board would be put back too early.
Install::~Install() {
  g_current = previous_;
  g_install_thread = previous_thread_;
}

}  // namespace vboard
