// What the interposer puts in front of the code under test: a table of
// device nodes, a disk and a shell, and a clock. A machine in this process
// is one (Nodes and its clock); a client of a machine in a daemon is
// another. Whichever is installed for a scope answers the process's calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

#include "vboard/time_source.h"
#include "vboard/installed.h"

namespace vboard {

class NodeTable {
 public:
  virtual ~NodeTable() = default;

  // A path the code under test opens as a node.
  virtual bool is_node(const std::string& path) const = 0;
  // access() on a node: 0, or -errno.
  virtual int access(const std::string& path) = 0;
  // The host path for a path the code under test uses (/mnt/hd and below).
  virtual std::string map_path(const std::string& path) const = 0;
  // The host directory standing in for /mnt/hd (one that does not exist
  // when the machine has no disk).
  std::string disk_dir() const { return map_path("/mnt/hd"); }

  // Each returns >= 0 or -errno. open hands out a real descriptor, which
  // the others take.
  virtual int open(const std::string& path, int flags) = 0;
  virtual bool owns(int fd) const = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, size_t count) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
  virtual long ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int tcflush(int fd, int queue) = 0;
  // MAP_FAILED with *err set (negative errno) on failure.
  virtual void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) = 0;
  virtual void sync() = 0;
  // A shell command: its wait status.
  virtual int system(const std::string& command) = 0;
};

// The node table and the clock the interposer finds installed, and the one
// thread whose time calls reach that clock (the code under test's): other
// threads (the test framework's, a sanitizer's, a model's) keep the host's
// time.
struct Front {
  NodeTable& nodes;
  TimeSource& clock;
  std::thread::id thread;
};

// Installs a front for a scope, from the calling thread; the previous one
// comes back at the end.
class InstallFront {
 public:
  InstallFront(NodeTable& nodes, TimeSource& clock) : front_{nodes, clock, std::this_thread::get_id()}, slot_(front_) {}
  InstallFront(const InstallFront&) = delete;
  InstallFront& operator=(const InstallFront&) = delete;

 private:
  Front front_;
  Installed<Front> slot_;
};

// The installed front, or nullptr.
inline Front* front() { return Installed<Front>::get(); }

}  // namespace vboard
