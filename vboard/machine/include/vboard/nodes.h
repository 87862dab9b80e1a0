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
#include "vboard/node_table.h"

namespace vboard {

// Where a path the code under test names lands: "/mnt/hd..." in the
// sandbox directory, every other path unchanged. Without a sandbox the disk
// is absent.
std::string disk_path(const std::string& sandbox, const std::string& path);

class Nodes : public NodeTable {
 public:
  Nodes(Clock& clock, EventLog& log) : clock_(clock), log_(log) {}
  ~Nodes() override;
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;

  // A read of count on the node may fill count * read_unit bytes: panelio
  // counts its 8-byte records. Only what holds a read's bytes apart from
  // the caller's buffer (the daemon) needs it.
  void add(const std::string& path, std::shared_ptr<Device> dev, size_t read_unit = 1);
  size_t read_unit(const std::string& path) const;
  // Every path is_node answers for: the devices, and nodes a fault makes
  // missing.
  std::vector<std::string> paths() const;
  Device* device(const std::string& path) const;
  // A path the code under test opens as a node: a device, or one a fault
  // makes missing.
  bool is_node(const std::string& path) const override;
  // access() on a node: 0, or -errno when a fault makes it missing.
  int access(const std::string& path) override;

  // Disk: "/mnt/hd..." lands in this directory (created when set).
  void set_sandbox(const std::string& dir);
  const std::string& sandbox() const { return sandbox_; }
  // The host path for a path the code under test uses.
  std::string map_path(const std::string& path) const override;

  void inject(const Fault& f) { faults_.push_back(f); }
  // Returns false, injecting nothing, on a list that does not parse.
  bool inject(const std::string& list) { return parse_faults(list, &faults_); }
  void clear_faults() { faults_.clear(); }

  // The interposer's side. Each returns >= 0 or -errno, and logs.
  int open(const std::string& path, int flags) override;
  bool owns(int fd) const override { return files_.count(fd) != 0; }
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  long ioctl(int fd, unsigned long request, void* arg) override;
  int tcflush(int fd, int queue) override;
  void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) override;
  void sync() override;
  int system(const std::string& command) override;
  // The open file behind a descriptor this table handed out, or nullptr:
  // what a daemon asks for the argument size of a request and the
  // descriptor to pass on.
  File* file(int fd) const;
  const std::string& path_of(int fd) const { return files_.at(fd).path; }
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
    size_t read_unit;
  };
  Clock& clock_;
  EventLog& log_;
  struct Node {
    std::shared_ptr<Device> device;
    size_t read_unit;
  };
  std::map<std::string, Node> devices_;
  std::map<int, Open> files_;
  std::string sandbox_;
  std::vector<Fault> faults_;
};

}  // namespace vboard
