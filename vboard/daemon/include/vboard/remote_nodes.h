// The node table of a machine in a daemon, as a process running on it sees
// it: each call goes over the daemon's socket, one ask and one answer. The
// process gets a real descriptor for every node it opens: the node's own
// memory (/dev/fb0, mapped here directly) or terminal (/dev/ttyS1, whose
// line settings are made on it; its reads and writes still go to the
// daemon) when the daemon passes one, else /dev/null standing in. The open
// answer brings the file's requests, so an ioctl is one round trip too. The disk is the machine's sandbox directory,
// reached directly. A fork gives the child a connection of its own, made
// by the parent just before it and holding the files the parent held (see
// wire::Kind::kFork), so the two never read each other's answers.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vboard/ioc.h"
#include "vboard/node_table.h"
#include "vboard/protocol.h"
#include "vboard/time_source.h"

namespace vboard {

class RemoteNodes : public NodeTable, public TimeSource {
 public:
  // Connects and asks for the node paths and the sandbox; throws
  // std::runtime_error when there is no daemon there.
  explicit RemoteNodes(const std::string& socket_path);
  ~RemoteNodes() override;
  RemoteNodes(const RemoteNodes&) = delete;
  RemoteNodes& operator=(const RemoteNodes&) = delete;

  bool is_node(const std::string& path) const override { return paths_.count(path) != 0; }
  int access(const std::string& path) override;
  std::string map_path(const std::string& path) const override;

  int open(const std::string& path, int flags) override;
  bool owns(int fd) const override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t count) override;
  ssize_t write(int fd, const void* buf, size_t count) override;
  long ioctl(int fd, unsigned long request, void* arg) override;
  int tcflush(int fd, int queue) override;
  void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err) override;
  void sync() override;
  int system(const std::string& command) override;

  // Whether the board's time is virtual and shared by every process on it
  // (a scenario's board): then this process's clock and sleep calls are
  // the daemon's (read_clock, sleep_for), and its clock moves only when
  // every process on the board waits. Otherwise the board runs in real
  // time and the process keeps its own real-time clock.
  bool shared_time() const { return shared_time_; }
  // The board's timing (Clock::Timing) and its clock's zero on the host's
  // CLOCK_MONOTONIC, so that a process's own clock ticks with the board's.
  int timing() const { return timing_; }
  int64_t clock_origin() const { return clock_origin_; }
  bool read_clock(clockid_t id, timespec* ts) override;
  int sleep_for(int64_t ns, int64_t* left_ns) override;

  // Round trips made so far (every call on a node costs one).
  unsigned long round_trips() const { return round_trips_; }

 private:
  struct Open {
    uint32_t handle;
    int64_t passed;                           // wire::Passed
    std::vector<wire::RequestSize> requests;  // the file's, from its open answer
  };
  // One ask and its answer, with talk_ held for as long as the answer's
  // data (in packet_) is used; an answer of kError, or none because the
  // daemon has gone, comes back as kError with a = -errno.
  wire::View exchange(const wire::View& m, int* fd = nullptr);
  // One ask whose answer is a alone: takes talk_.
  int64_t ask(const wire::View& m);
  // A node call of the wire's table, packed by its descriptor
  // (vboard/calls.h) from the arguments its method takes: its result, or
  // -errno (EBADF for a file that is none of ours).
  template <wire::Kind K, typename... A>
  int64_t forward(const A&... args);

  // The fork handlers: before it, every lock is taken (so the child finds
  // none held by a thread it does not have) and the child's connection
  // made; after it, the child takes that connection and the parent lets
  // it go.
  friend struct ForkHandlers;
  void before_fork();
  void after_fork(bool in_child);
  // The handle behind fd and, given row, the request's argument size and
  // direction, copied out under the lock; false if fd is none of ours.
  bool find(int fd, uint32_t* handle, Request request = 0, wire::RequestSize* row = nullptr) const;

  int sock_ = -1;        // -1 in the child of a fork the daemon gave no connection
  int child_sock_ = -1;  // between before_fork and after_fork
  std::string sandbox_;
  std::set<std::string> paths_;
  std::mutex talk_;          // one conversation at a time
  mutable std::mutex lock_;  // the tables below
  std::map<int, Open> files_;
  wire::Packet packet_;  // under talk_
  unsigned long round_trips_ = 0;
  bool shared_time_ = false;
  int timing_ = 0;
  int64_t clock_origin_ = 0;
  std::atomic<int64_t> last_now_{0};
};

}  // namespace vboard
