// The virtual board: the device nodes, the sandboxed disk and the shell that
// the code under test reaches through the C library, plus the record of what
// it did. Tests build a Board, install it, run code, then read the trace.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vboard {

// The board's time, which answers the code under test's clock and sleep
// calls. Virtual (tests): time stands still while the code runs and a sleep
// moves it on at once, so a result never depends on how busy the host is.
// Real time (a program run on the board): it follows the host's monotonic
// clock and a sleep really sleeps. Models that act at instants of their own
// listen to it and catch up whenever it has moved.
class Clock {
 public:
  enum class Mode { kVirtual, kRealTime };
  // A sleep of the code under test: when it began and how long it asked for.
  struct Sleep {
    int64_t at_ns;
    int64_t ns;
  };
  // Where the virtual clocks stand when the board starts.
  static constexpr int64_t kBootNs = 1000LL * 1000000000;   // CLOCK_MONOTONIC
  static constexpr int64_t kEpochNs = 1790000000LL * 1000000000 + 250000000;  // CLOCK_REALTIME, mid-second

  explicit Clock(Mode mode = Mode::kVirtual);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  Mode mode() const { return mode_; }
  // Nanoseconds since the clock started.
  int64_t now() const;
  // CLOCK_REALTIME, CLOCK_MONOTONIC and their variants (true, *ts set);
  // false for a clock the board does not keep, such as CPU time.
  bool get(clockid_t id, timespec* ts) const;
  // A sleep of the code under test, recorded. The real-time clock may be
  // cut short by a signal: then -EINTR and *left_ns holds the rest.
  int sleep(int64_t ns, int64_t* left_ns = nullptr);
  // Time passing without the code under test sleeping (a slow device): not
  // recorded as a sleep.
  void pass(int64_t ns);
  // Sleeps recorded so far (the virtual clock only: a program running in
  // real time may sleep for ever).
  const std::vector<Sleep>& sleeps() const { return sleeps_; }
  void clear_sleeps() { sleeps_.clear(); }

  // Called after every move of the clock; the id takes it off again.
  int listen(std::function<void()> f);
  void unlisten(int id);

 private:
  void moved();

  Mode mode_;
  int64_t virtual_ns_ = 0;
  int64_t host_start_ns_ = 0;
  std::vector<Sleep> sleeps_;
  std::map<int, std::function<void()>> listeners_;
  int next_listener_ = 0;
};

// One open file of a device node, like the kernel's struct file: the model
// keeps its per-open state here. Results are >= 0 or a negative errno.
class File {
 public:
  virtual ~File() = default;
  virtual ssize_t read(void* buf, size_t count);
  virtual ssize_t write(const void* buf, size_t count);
  virtual long ioctl(unsigned long request, void* arg);
  // Discards data of a terminal's queues (TCIFLUSH, TCOFLUSH, TCIOFLUSH);
  // the default is no terminal.
  virtual int tcflush(int queue);
  // Maps the node's memory; the default refuses.
  virtual void* mmap(void* addr, size_t length, int prot, int flags, off_t offset, int* err);
  // Descriptor the handed-out one is duplicated from, when the node's memory
  // must really be mappable; -1 lets the board pick a placeholder.
  virtual int backing_fd() const { return -1; }
  // Number of bytes of an ioctl argument worth recording in the trace.
  virtual size_t ioctl_arg_size(unsigned long request) const;
};

// A device node's driver model.
class Device {
 public:
  virtual ~Device() = default;
  // Returns a new open file, or nullptr with *err set (negative errno).
  virtual std::unique_ptr<File> open(int flags, int* err) = 0;
};

// Request numbers as the device's MIPS kernel lays them out: direction in
// bits 29-31 (1 none, 2 read, 4 write), size in bits 16-28, type 8-15,
// number 0-7. Decoded by this layout, never by the host's macros.
namespace ioc {
constexpr unsigned long kNone = 1, kRead = 2, kWrite = 4;
constexpr unsigned long make(unsigned long dir, unsigned long type, unsigned long nr, unsigned long size) {
  return (dir << 29) | ((size & 0x1fff) << 16) | ((type & 0xff) << 8) | (nr & 0xff);
}
constexpr unsigned long dir(unsigned long req) { return (req >> 29) & 7; }
constexpr unsigned long size(unsigned long req) { return (req >> 16) & 0x1fff; }
}  // namespace ioc

struct TraceEntry {
  std::string node;            // device path
  std::string op;              // open, close, read, write, ioctl, mmap, munmap
  int flags = 0;               // open flags, mmap prot
  unsigned long request = 0;   // ioctl request, mmap length, read/write count
  std::vector<uint8_t> bytes;  // bytes written / read / argument after the call
  long result = 0;             // the call's result, or -errno
  int64_t time_ns = 0;         // the board's clock when the call came in
};

std::string format(const TraceEntry& e);

// Faults a test can inject. Each applies to one device path.
struct Faults {
  std::map<std::string, int> missing;   // open fails with this errno
  struct Request {
    std::string node;
    unsigned long request;
    unsigned nth;  // fail only the nth use (1-based); 0 fails every use
    int err;
    unsigned seen = 0;
  };
  std::vector<Request> requests;
  std::map<std::string, int> mmap;      // mmap fails with this errno
  std::map<std::string, size_t> short_read;  // reads return at most this many bytes
  std::map<std::string, size_t> short_write;  // writes take at most this many bytes (0: none)
  std::map<std::string, int> close;  // close releases the file, then fails with this errno

  // Parses "missing=/dev/fb0;ioctl=/dev/fb0:0x4602[:nth];mmap=/dev/fb0;short=/dev/ts:8;
  // shortwrite=/dev/panelio:0;close=/dev/panelio".
  // Returns false on a malformed item.
  bool parse(const std::string& list);
};

class Board {
 public:
  explicit Board(Clock::Mode clock = Clock::Mode::kVirtual);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Clock& clock() { return clock_; }
  const Clock& clock() const { return clock_; }

  void add(const std::string& path, std::shared_ptr<Device> dev);
  Device* device(const std::string& path) const;

  // Disk: "/mnt/hd..." lands in this directory (created when set).
  void set_sandbox(const std::string& dir);
  const std::string& sandbox() const { return sandbox_; }
  // The host path for a path the code under test uses.
  std::string map_path(const std::string& path) const;

  Faults& faults() { return faults_; }
  const std::vector<TraceEntry>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Shell commands given to system(), in order.
  const std::vector<std::string>& commands() const { return commands_; }

  // The interposer's side. Each returns >= 0 or -errno, and records.
  int open(const std::string& path, int flags);
  bool owns(int fd) const { return files_.count(fd) != 0; }
  int close(int fd);
  ssize_t read(int fd, void* buf, size_t count);
  ssize_t write(int fd, const void* buf, size_t count);
  long ioctl(int fd, unsigned long request, void* arg);
  int tcflush(int fd, int queue);
  void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset, int* err);
  int system(const std::string& command);
  // Closes every file still open, as the end of a process does.
  void close_all();
  void note(TraceEntry e);

 private:
  // A trace entry for a call coming in now.
  TraceEntry begin(const std::string& node, const char* op, int flags, unsigned long request) const;

  struct Open {
    std::string path;
    std::unique_ptr<File> file;
  };
  // First, so that it outlives the models that listen to it.
  Clock clock_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::map<int, Open> files_;
  std::string sandbox_;
  Faults faults_;
  std::vector<TraceEntry> trace_;
  std::vector<std::string> commands_;
};

// The board the intercepted C library calls reach; nullptr passes all
// calls through. Install is scoped: the previous board comes back. Time
// calls reach the board's clock only from the thread that installed it, the
// one the code under test runs on: other threads (the test framework's, a
// sanitizer's, a model's) keep the host's time.
Board* current();
bool on_install_thread();
class Install {
 public:
  explicit Install(Board& b);
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

 private:
  Board* previous_;
  std::thread::id previous_thread_;
};

}  // namespace vboard
