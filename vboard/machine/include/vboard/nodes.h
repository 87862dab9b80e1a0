// The machine's node table: the device nodes, the sandboxed disk and the
// shell that the code under test reaches through the C library. Every call
// that crosses it is logged as an event, and injected faults are applied
// here, the same way for every model.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vboard/clock.h"
#include "vboard/device.h"
#include "vboard/event.h"
#include "vboard/fault.h"

namespace vboard {

class Nodes {
 public:
  Nodes(Clock& clock, EventLog& log) : clock_(clock), log_(log) {}
  ~Nodes();
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  void add(const std::string& path, std::shared_ptr<Device> dev);
  Device* device(const std::string& path) const;
  // A path the code under test opens as a node: a device, or one a fault
  // makes missing.
  bool is_node(const std::string& path) const;
  // access() on a node: 0, or -errno when a fault makes it missing.
  int access(const std::string& path);

  // Disk: "/mnt/hd..." lands in this directory (created when set).
  void set_sandbox(const std::string& dir);
  const std::string& sandbox() const { return sandbox_; }
  // The host path for a path the code under test uses.
  std::string map_path(const std::string& path) const;

  void inject(const Fault& f) { faults_.push_back(f); }
  // Returns false, injecting nothing, on a list that does not parse.
  bool inject(const std::string& list) { return parse_faults(list, &faults_); }
  void clear_faults() { faults_.clear(); }

  // The interposer's side. Each returns >= 0 or -errno, and logs.
  int open(const std::string& path, int flags);
  bool owns(int fd) const { return files_.count(fd) != 0; }
  int close(int fd);
  ssize_t read(int fd, void* buf, size_t count);
  ssize_t write(int fd, const void* buf, size_t count);
  long ioctl(int fd, unsigned long request, void* arg);
  int tcflush(int fd, int queue);
  void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err);
  void sync();
  int system(const std::string& command);
  // Closes every file still open, as the end of a process does.
  void close_all();

 private:
  // The first fault on this node and operation that hits this use, or
  // nullptr; a hit is logged.
  const Fault* fault(const std::string& node, Op op, uint32_t request = 0);
  void add(NodeOp o) { log_.add(clock_.now(), std::move(o)); }

  struct Open {
    std::string path;
    std::unique_ptr<File> file;
  };
  Clock& clock_;
  EventLog& log_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::map<int, Open> files_;
  std::string sandbox_;
  std::vector<Fault> faults_;
};

}  // namespace vboard
