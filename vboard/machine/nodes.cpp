#include "vboard/nodes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vboard/real.h"
#include "vboard/sandbox.h"

namespace vboard {

Nodes::~Nodes() { close_all(); }

void Nodes::close_all() {
  while (!files_.empty()) close(files_.begin()->first);
}

void Nodes::add(const std::string& path, std::shared_ptr<Device> dev, size_t read_unit) {
  devices_[path] = Node{std::move(dev), read_unit};
}

Device* Nodes::device(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : it->second.device.get();
}

size_t Nodes::read_unit(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? 1 : it->second.read_unit;
}

std::vector<std::string> Nodes::paths() const {
  std::vector<std::string> out;
  for (const auto& d : devices_) out.push_back(d.first);
  for (const Fault& f : faults_)
    if (f.op == Op::kOpen && !devices_.count(f.node)) out.push_back(f.node);
  return out;
}

File* Nodes::file(int fd) const {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : it->second.file.get();
}

bool Nodes::is_node(const std::string& path) const {
  return devices_.count(path) ||
         std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.node == path && f.op == Op::kOpen; });
}

int Nodes::access(const std::string& path) {
  const Fault* f = fault(path, Op::kOpen);
  return f ? -f->err : 0;
}

void Nodes::set_sandbox(const std::string& dir) {
  sandbox_ = dir;
  real::mkdir(dir.c_str(), 0777);
}

std::string disk_path(const std::string& sandbox, const std::string& path) {
  static const std::string kDisk = "/mnt/hd";
  if (path.compare(0, kDisk.size(), kDisk) != 0 || (path.size() > kDisk.size() && path[kDisk.size()] != '/'))
    return path;
  // Without a sandbox the disk is simply absent: a test must never reach the
  // host's own /mnt/hd.
  if (sandbox.empty()) return "/nonexistent-vboard-disk" + path.substr(kDisk.size());
  return sandbox + path.substr(kDisk.size());
}

std::string Nodes::map_path(const std::string& path) const { return disk_path(sandbox_, path); }

const Fault* Nodes::fault(const std::string& node, Op op, uint32_t request) {
  const Fault* hit = nullptr;
  // Every fault that matches counts the use, hit or not.
  for (Fault& f : faults_) {
    if (f.node != node || f.op != op || (op == Op::kIoctl && f.request != request)) continue;
    if (f.hits() && !hit) hit = &f;
  }
  if (hit) log_.add(clock_.now(), FaultHit{node, op, hit->err});
  return hit;
}

int Nodes::open(const std::string& path, int flags) {
  NodeOp e{path, Op::kOpen, flags, 0, {}, 0};
  const int64_t at = clock_.now();
  auto dev = devices_.find(path);
  if (const Fault* f = fault(path, Op::kOpen)) {
    e.result = -f->err;
  } else if (dev == devices_.end()) {
    e.result = -ENOENT;
  } else {
    int err = 0;
    std::unique_ptr<File> file = dev->second.device->open(flags, &err);
    if (!file) {
      e.result = err ? err : -ENODEV;
    } else {
      int backing = file->backing_fd();
      int fd = backing >= 0 ? real::fcntl_dupfd(backing) : real::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        e.result = -errno;
      } else {
        files_[fd] = Open{path, std::move(file), dev->second.read_unit};
        e.result = fd;
      }
    }
  }
  const long r = e.result;
  log_.add(at, std::move(e));
  return int(r);
}

int Nodes::close(int fd) {
  auto it = files_.find(fd);
  if (it == files_.end()) return -EBADF;
  NodeOp e{it->second.path, Op::kClose, 0, 0, {}, 0};
  const int64_t at = clock_.now();
  // As on Linux, a close that reports an error has still released the file.
  const Fault* f = fault(e.node, Op::kClose);
  const int err = f ? -f->err : 0;
  files_.erase(it);
  e.result = real::close(fd) < 0 ? -errno : err;
  const long r = e.result;
  log_.add(at, std::move(e));
  return int(r);
}

ssize_t Nodes::read(int fd, void* buf, size_t count) {
  Open& o = files_.at(fd);
  NodeOp e{o.path, Op::kRead, 0, uint32_t(count), {}, 0};
  const int64_t at = clock_.now();
  const Fault* f = fault(o.path, Op::kRead);
  if (f && f->err) {
    e.result = -f->err;
  } else {
    // The driver produces a whole answer but only part of it reaches the
    // caller. Only the driver knows how many bytes its count stands for
    // (panelio counts records), so it writes where it always does, into
    // the caller's buffer, and the result is cut in its own unit.
    e.result = o.file->read(buf, count);
    if (f && e.result > 0 && size_t(e.result) > f->cut) e.result = ssize_t(f->cut);
  }
  // The record holds what reached the caller: result units of the node's size.
  if (e.result > 0) e.bytes.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size_t(e.result) * o.read_unit);
  const ssize_t r = e.result;
  log_.add(at, std::move(e));
  return r;
}

ssize_t Nodes::write(int fd, const void* buf, size_t count) {
  Open& o = files_.at(fd);
  NodeOp e{o.path, Op::kWrite, 0, uint32_t(count), {}, 0};
  const int64_t at = clock_.now();
  e.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + count);
  const Fault* f = fault(o.path, Op::kWrite);
  if (f && f->err)
    e.result = -f->err;
  else if (f && f->cut < count)
    // The driver takes only the first bytes; none at all reaches it at 0.
    e.result = f->cut == 0 ? 0 : o.file->write(buf, f->cut);
  else
    e.result = o.file->write(buf, count);
  const ssize_t r = e.result;
  log_.add(at, std::move(e));
  return r;
}

long Nodes::ioctl(int fd, unsigned long host_request, void* arg) {
  Open& o = files_.at(fd);
  const Request request = ioc::of(host_request);
  NodeOp e{o.path, Op::kIoctl, 0, request, {}, 0};
  const int64_t at = clock_.now();
  if (const Fault* f = fault(o.path, Op::kIoctl, request))
    e.result = -f->err;
  else
    e.result = o.file->ioctl(request, arg);
  size_t n = o.file->ioctl_arg_size(request);
  if (arg && n) e.bytes.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + n);
  const long r = e.result;
  log_.add(at, std::move(e));
  return r;
}

int Nodes::tcflush(int fd, int queue) {
  Open& o = files_.at(fd);
  NodeOp e{o.path, Op::kTcflush, 0, uint32_t(queue), {}, 0};
  const int64_t at = clock_.now();
  e.result = o.file->tcflush(queue);
  const long r = e.result;
  log_.add(at, std::move(e));
  return int(r);
}

void* Nodes::mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) {
  Open& o = files_.at(fd);
  NodeOp e{o.path, Op::kMmap, prot, uint32_t(length), {}, 0};
  const int64_t at = clock_.now();
  void* p = MAP_FAILED;
  if (const Fault* f = fault(o.path, Op::kMmap)) {
    *err = -f->err;
  } else {
    *err = 0;
    p = o.file->mmap(addr, length, prot, flags, offset, err);
  }
  e.result = p == MAP_FAILED ? *err : 0;
  log_.add(at, std::move(e));
  return p;
}

void Nodes::sync() { add(NodeOp{"(disk)", Op::kSync, 0, 0, {}, 0}); }

int Nodes::system(const std::string& command) {
  int status = 0;
  static const std::string kMkdir = "mkdir ";
  if (command.compare(0, kMkdir.size(), kMkdir) == 0) {
    // One directory on the disk; anything else (another place on the
    // host, a relative path, options) is refused, never made on the host.
    const std::string dir = command.substr(kMkdir.size());
    std::string below;
    const bool made = dir.find_first_of(" \t") == std::string::npos && names_disk(dir.c_str(), &below) &&
                      Sandbox(disk_dir()).mkdir(below, 0777) == 0;
    status = made ? 0 : 1 << 8;
  } else if (command == "sync") {
    ::sync();
  }
  // Power-off, reboot and anything else: recorded, never run on the host.
  log_.add(clock_.now(), Command{command, status});
  return status;
}

}  // namespace vboard
