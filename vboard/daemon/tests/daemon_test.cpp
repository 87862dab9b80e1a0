// The daemon's machine shared by real processes: each test starts a daemon
// on threads of this process, runs programs on it with `vboard run` (the
// preload and VBOARD_SOCKET) and looks at the machine under the daemon's
// lock. Every wait is for a condition; the bound only keeps a broken run
// from hanging.
#include <fcntl.h>
#include <termios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vboard/daemon.h"
#include "vboard/protocol.h"
#include "vboard/remote_nodes.h"

extern char** environ;

namespace vboard {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

// A program on the daemon's machine, its standard output on a pipe.
class Process {
 public:
  Process(const std::string& socket, std::vector<std::string> program) {
    std::vector<std::string> cmd;
    std::string emulator = EMULATOR;
    for (size_t start = 0; start < emulator.size();) {
      size_t end = std::min(emulator.find('|', start), emulator.size());
      cmd.push_back(emulator.substr(start, end - start));
      start = end + 1;
    }
    cmd.insert(cmd.end(), {VBOARD_PATH, "run", "--socket", socket, "--"});
    cmd.insert(cmd.end(), program.begin(), program.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (std::string& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The emulator of a cross build is named, not given by path.
    const int r = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (r != 0) throw std::runtime_error("spawn failed");
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }

  // The next line it writes; "" at its end or the bound.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return "";
      if (!p.revents) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, size_t(n));
    }
  }
  // Its exit status, or 128 + signal.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

class DaemonTest : public ::testing::Test {
 protected:
  // Waits until pred(machine) holds; false at the bound.
  bool until(const std::function<bool(Machine&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!d.with_machine(pred)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  size_t open_files() {
    return d.with_machine([](Machine& m) { return m.kernel.chrdevs().open_files(); });
  }
  Process run(std::vector<std::string> program) { return Process(d.socket_path(), std::move(program)); }
  // A program maps /dev/fb0 and draws: what it drew is in the model, and
  // the ioctl brought back the driver's answer.
  void expect_a_program_draws() {
    const size_t size = d.with_machine([](Machine& m) { return m.fb->size(); });
    Process p = run({CLIENT_PATH, "fb"});
    EXPECT_EQ(p.line(), "drew " + std::to_string(size) + " line 960");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(d.with_machine([](Machine& m) { return m.fb->pixel(0, 0); }), 0xABABu);
  }
  // A jack word and a battery reading that cannot pass for each other's
  // answers: the reading is level 1, the word would read as level 4.
  static constexpr const char* kJackWord = "0x2000";
  static constexpr const char* kBatteryLevel = "1";
  void set_jack_and_battery() {
    d.with_machine([](Machine& m) {
      m.jack->set_status(0x2000);
      m.ts->set_battery(768);
    });
  }

  Daemon d;
};

TEST_F(DaemonTest, SocketIsInAPrivateDirectory) {
  const std::string dir = d.socket_path().substr(0, d.socket_path().rfind('/'));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One process holds panelio waiting for a key while another switches an
// LED through it: one module, one ring, one set of lines for both.
TEST_F(DaemonTest, TwoProcessesShareOnePanelio) {
  Process reader = run({CLIENT_PATH, "key", "/dev/panelio"});
  ASSERT_EQ(reader.line(), "open");
  Process writer = run({CLIENT_PATH, "write", "/dev/panelio", "0x11"});
  EXPECT_EQ(writer.line(), "wrote 1 close 0");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_TRUE(d.with_machine([](Machine& m) { return m.soc.led(0); }));
  // The writer's close left the reader's file, and the scan, running.
  EXPECT_EQ(open_files(), 1u);
  d.with_machine([](Machine& m) { m.soc.press(key::kEnter); });
  EXPECT_EQ(reader.line(), "record 1 16");
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_TRUE(until([](Machine& m) { return m.kernel.chrdevs().open_files() == 0; }));
}

// A reader killed in the middle of its reads: its file is released as its
// exit would release it, and the other process and the daemon go on.
TEST_F(DaemonTest, KilledReaderLosesNothingForTheOthers) {
  Process doomed = run({CLIENT_PATH, "readloop", "/dev/panelio"});
  ASSERT_EQ(doomed.line(), "reading");
  Process survivor = run({CLIENT_PATH, "key", "/dev/panelio"});
  ASSERT_EQ(survivor.line(), "open");
  EXPECT_EQ(open_files(), 2u);
  doomed.kill();
  EXPECT_EQ(doomed.wait(), 128 + SIGKILL);
  ASSERT_TRUE(until([](Machine& m) { return m.kernel.chrdevs().open_files() == 1; }));
  d.with_machine([](Machine& m) { m.soc.press(key::kLeft); });
  EXPECT_EQ(survivor.line(), "record 1 1");
  EXPECT_EQ(survivor.wait(), 0);
  Process on = run({HOSTPOWERON_PATH});
  EXPECT_EQ(on.wait(), 0);
  EXPECT_TRUE(d.with_machine([](Machine& m) { return m.soc.host_power() && m.kernel.chrdevs().open_files() == 0; }));
  // Both released files went through the module's release.
  const std::string log = d.with_machine([](Machine& m) { return m.kernel.log(); });
  size_t closes = 0;
  for (size_t at = log.find("close success"); at != std::string::npos; at = log.find("close success", at + 1)) ++closes;
  EXPECT_EQ(closes, 3u) << log;
}

// orvokbd's event interface on the daemon: the key reader, one process,
// gets a press from /dev/panelio and from /dev/input/event0 in the device's
// record layout; the events stay in order and come once to each reader.
TEST_F(DaemonTest, KeyReachesPanelioAndTheEventNode) {
  Process reader = run({KEYREADER_PATH});
  ASSERT_EQ(reader.line(), "reading");
  d.with_machine([](Machine& m) { m.soc.press(key::kRight); });
  std::vector<std::string> lines;
  auto seen = [&lines](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  const std::string panelio = "panelio type=1 code=2 right pressed";
  const std::string down = "event0 type=1 code=106 value=1 KEY_RIGHT down";
  while (!(seen(panelio) && seen(down))) {
    lines.push_back(reader.line());
    ASSERT_NE(lines.back(), "") << "the reader ended or stalled";
  }
  // The press is the event node's first key event. A report may come ahead
  // of it: the input core passes the device's first SYN_REPORT even with
  // nothing before it, as 2.6.11's does, and whether the reader sees it
  // depends on when its open falls against orvokbd's first scan.
  const auto first_key = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("event0", 0) == 0 && l.rfind("event0 type=0 ", 0) != 0;
  });
  EXPECT_EQ(*first_key, down);
}

// The real tool, started with `vboard run --`, switches the daemon's line.
TEST_F(DaemonTest, HostpoweronRunOnTheDaemon) {
  ASSERT_FALSE(d.with_machine([](Machine& m) { return m.soc.host_power(); }));
  Process on = run({HOSTPOWERON_PATH});
  EXPECT_EQ(on.wait(), 0);
  EXPECT_TRUE(d.with_machine([](Machine& m) { return m.soc.host_power(); }));
}

// /dev/fb0's memory is the machine's.
TEST_F(DaemonTest, FramebufferMappingIsTheMachinesMemory) { expect_a_program_draws(); }

// A program that truncates the screen's memory under everyone's mapping
// would end the next look at it in SIGBUS, in the daemon and in every
// program drawing: its size is sealed, and so are the seals, since one
// against writing would keep every later program from mapping the screen.
TEST_F(DaemonTest, ScreenMemoryCannotBeResized) {
  const std::string refused = " -1 " + std::to_string(EPERM);
  Process cutter = run({CLIENT_PATH, "fbcut"});
  EXPECT_EQ(cutter.line(), "grow" + refused);
  EXPECT_EQ(cutter.line(), "seal" + refused);
  ASSERT_EQ(cutter.line(), "shrink" + refused);
  EXPECT_EQ(cutter.line(), "drew");
  EXPECT_EQ(cutter.wait(), 0);
  EXPECT_EQ(d.with_machine([](Machine& m) { return m.fb->pixel(0, 0); }), 0xCDCDu);
  expect_a_program_draws();
}

// Two processes after a fork, each asking its own node as fast as it can:
// every answer is its own. The child shares the files it inherited, as a
// forked process shares its parent's open files: its close leaves the
// parent's file open, and the driver sees one open and one release.
TEST_F(DaemonTest, ForkedProcessesGetOnlyTheirOwnAnswers) {
  set_jack_and_battery();
  Process p = run({CLIENT_PATH, "fork", "2000", kJackWord, kBatteryLevel});
  EXPECT_EQ(p.line(), "child 2000 of 2000");
  EXPECT_EQ(p.line(), "parent 2000 of 2000");
  EXPECT_EQ(p.line(), "after child own");
  EXPECT_EQ(p.wait(), 0);
  const std::vector<NodeOp> ts = d.with_machine([](Machine& m) { return ops(m.log, "/dev/ts"); });
  const auto count = [&ts](Op o) {
    return std::count_if(ts.begin(), ts.end(), [o](const NodeOp& e) { return e.op == o; });
  };
  EXPECT_EQ(count(Op::kOpen), 1);
  EXPECT_EQ(count(Op::kClose), 1);
}

// A fork while another thread of the program is in the middle of a call:
// the child neither waits for ever on what that thread held nor reads its
// answers, and the thread goes on with its own.
TEST_F(DaemonTest, ForkBesideABusyThread) {
  set_jack_and_battery();
  Process p = run({CLIENT_PATH, "forkthreads", "50", kJackWord, kBatteryLevel});
  EXPECT_EQ(p.line(), "children 50 of 50 wrong 0");
  EXPECT_EQ(p.wait(), 0);
}

// /dev/ttyS1 is the machine's terminal and its microcontroller keeps up
// on its own: a PH query is answered, with the state the machine has.
TEST_F(DaemonTest, PowerMicrocontrollerAnswersThroughTheTerminal) {
  Process in = run({CLIENT_PATH, "jack"});
  EXPECT_EQ(in.line(), "jack 0 ac 1");
  EXPECT_EQ(in.wait(), 0);
  d.with_machine([](Machine& m) { m.mcu->set_ac_in(false); });
  Process out = run({CLIENT_PATH, "jack"});
  EXPECT_EQ(out.line(), "jack 0 ac 0");
  EXPECT_EQ(out.wait(), 0);
}

// A program's calls on /dev/ttyS1 reach the machine as every node's do,
// though it sets the line on a terminal of its own: its request frame, the
// flush and the reads of the answer are in the record.
TEST_F(DaemonTest, TerminalCallsOfAProgramAreInTheRecord) {
  Process p = run({CLIENT_PATH, "jack"});
  EXPECT_EQ(p.line(), "jack 0 ac 1");
  EXPECT_EQ(p.wait(), 0);
  const std::vector<NodeOp> port = d.with_machine([](Machine& m) { return ops(m.log, "/dev/ttyS1"); });
  const auto request = PowerMcu::frame(PowerMcu::kAcInCommand, 0, 0);
  const std::vector<uint8_t> frame(request.begin(), request.end());
  auto has = [&](Op op, auto&& also) {
    return std::any_of(port.begin(), port.end(), [&](const NodeOp& o) { return o.op == op && also(o); });
  };
  std::string seen;
  for (const NodeOp& o : port) seen += "\n  " + format(What{o});
  SCOPED_TRACE(seen);
  EXPECT_TRUE(has(Op::kWrite, [&](const NodeOp& o) { return o.bytes == frame && o.result == 6; }));
  EXPECT_TRUE(has(Op::kTcflush, [](const NodeOp& o) { return o.arg == TCIFLUSH && o.result == 0; }));
  EXPECT_TRUE(has(Op::kRead, [](const NodeOp& o) { return o.result == 1; }));
}

// A fault on the port applies to a process of the daemon as to one in the
// machine's own: the write fails and nothing reaches the microcontroller.
TEST_F(DaemonTest, FaultsOnTheTerminalApplyToItsClients) {
  RemoteNodes r(d.socket_path());
  const int fd = r.open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  d.with_machine([](Machine& m) { m.nodes.inject(Fault::failing("/dev/ttyS1", Op::kWrite, EIO)); });
  const auto frame = PowerMcu::frame(PowerMcu::kAcInCommand, 0, 0);
  EXPECT_EQ(r.write(fd, frame.data(), frame.size()), -EIO);
  d.with_machine([](Machine& m) {
    EXPECT_EQ(m.log.all<FaultHit>(), (std::vector<FaultHit>{{"/dev/ttyS1", Op::kWrite, EIO}}));
    EXPECT_EQ(m.mcu->requests(), 0u);
    EXPECT_TRUE(m.mcu->received().empty());
  });
  EXPECT_EQ(r.close(fd), 0);
}

// The client side in this process: every ioctl is one round trip (the
// argument's size came with the open), its argument comes back, and a null
// argument reaches the driver as null.
TEST_F(DaemonTest, EveryIoctlIsOneRoundTrip) {
  RemoteNodes r(d.socket_path());
  const int fd = r.open("/dev/ts", O_RDWR);
  ASSERT_GE(fd, 0);
  d.with_machine([](Machine& m) { m.ts->set_battery(0x1234); });
  uint8_t reading[2] = {};
  const unsigned long before = r.round_trips();
  ASSERT_EQ(r.ioctl(fd, TouchDriver::kBatteryRequest, reading), 0);
  EXPECT_EQ(r.round_trips() - before, 1u);
  EXPECT_EQ(reading[0] | reading[1] << 8, 0x1234);
  ASSERT_EQ(r.ioctl(fd, TouchDriver::kBatteryRequest, reading), 0);
  EXPECT_EQ(r.round_trips() - before, 2u);
  EXPECT_EQ(r.ioctl(fd, TouchDriver::kBatteryRequest, nullptr), -EFAULT);
  EXPECT_EQ(r.close(fd), 0);
}

// --- Bad messages: each gets an error answer or a closed connection, and
// the machine is as it was.

bool connect_to(int s, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int connect_raw(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  return connect_to(s, path) ? s : -1;
}

wire::Message ask(wire::Kind kind, uint32_t handle = 0, int64_t a = 0, int64_t b = 0, std::string data = "") {
  wire::Message m;
  m.kind = kind;
  m.handle = handle;
  m.a = a;
  m.b = b;
  m.data = wire::bytes_of(data);
  return m;
}

std::vector<uint8_t> bytes(const wire::Message& m) { return wire::encode(m); }


wire::Message answer_to(int s, const wire::Message& m) {
  wire::Message answer;
  wire::Packet p;
  if (!wire::send(s, m) || wire::receive(s, &p) != 1 ||
      !wire::decode(p.bytes(), p.size, wire::Role::kAnswer, &answer))
    ADD_FAILURE() << "no answer";
  for (int fd : p.fds) ::close(fd);
  return answer;
}

TEST_F(DaemonTest, BadMessagesChangeNothing) {
  using K = wire::Kind;
  // Another process's open file, which the bad client must not reach, and
  // one of the bad client's own.
  const int owner = connect_raw(d.socket_path());
  const int s = connect_raw(d.socket_path());
  ASSERT_GE(owner, 0);
  ASSERT_GE(s, 0);
  const wire::Message theirs = answer_to(owner, ask(K::kOpen, 0, O_RDWR, 0, "/dev/panelio"));
  const wire::Message mine = answer_to(s, ask(K::kOpen, 0, O_RDWR, 0, "/dev/ts"));
  ASSERT_EQ(theirs.kind, K::kOpen);
  ASSERT_EQ(mine.kind, K::kOpen);
  ASSERT_GE(theirs.a, 0);
  ASSERT_GE(mine.a, 0);
  const uint32_t their_handle = uint32_t(theirs.a), my_handle = uint32_t(mine.a);
  const size_t events = d.with_machine([](Machine& m) { return m.log.size(); });

  std::vector<uint8_t> cut = bytes(ask(K::kHello));
  cut.resize(10);
  std::vector<uint8_t> long_tail = bytes(ask(K::kWrite, my_handle, 0, 0, "abc"));
  long_tail.push_back(0);
  std::vector<uint8_t> unknown = bytes(ask(K::kHello));
  unknown[0] = 0x7F;
  const std::vector<uint8_t> huge(wire::kMaxMessage + 100, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool with_fd;
    int64_t err;
  } cases[] = {
      {"cut short", cut, false, -EBADMSG},
      {"data longer than its length", long_tail, false, -EBADMSG},
      {"oversized", huge, false, -EMSGSIZE},
      {"unknown kind", unknown, false, -EBADMSG},
      {"an answer's kind", bytes(ask(K::kError, 0, -1)), false, -EBADMSG},
      {"relative path", bytes(ask(K::kOpen, 0, O_RDWR, 0, "dev/panelio")), false, -EBADMSG},
      {"path with a NUL", bytes(ask(K::kOpen, 0, O_RDWR, 0, std::string("/dev/panelio\0x", 14))), false, -EBADMSG},
      {"null ioctl argument with bytes", bytes(ask(K::kIoctl, my_handle, 1, 0, "xx")), false, -EBADMSG},
      {"flush queue out of range", bytes(ask(K::kTcflush, my_handle, 7)), false, -EBADMSG},
      {"a descriptor along", bytes(ask(K::kSync)), true, -EBADMSG},
      {"ioctl argument not the request's size",
       bytes(ask(K::kIoctl, my_handle, TouchDriver::kBatteryRequest, 1, "xyz")), false, -EINVAL},
      {"another's handle: close", bytes(ask(K::kClose, their_handle)), false, -EBADF},
      {"another's handle: write", bytes(ask(K::kWrite, their_handle, 0, 0, "\x88")), false, -EBADF},
      {"a handle nobody has", bytes(ask(K::kRead, 9999, 1)), false, -EBADF},
      // Its time is real: no process may hold one of its threads in a sleep.
      {"a sleep on a board in real time", bytes(ask(K::kSleep, 0, 1000000000)), false, -EOPNOTSUPP},
      {"the clock of a board in real time", bytes(ask(K::kNow)), false, -EOPNOTSUPP},
      {"a sleep of less than nothing", bytes(ask(K::kSleep, 0, -1)), false, -EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int passed = c.with_fd ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_TRUE(wire::send_packet(s, c.packet, passed));
    if (passed >= 0) ::close(passed);
    wire::Packet p;
    ASSERT_EQ(wire::receive(s, &p), 1);
    wire::Message answer;
    ASSERT_TRUE(wire::decode(p.bytes(), p.size, wire::Role::kAnswer, &answer));
    EXPECT_EQ(answer.kind, K::kError);
    EXPECT_EQ(answer.a, c.err);
  }
  // The connection still serves, and the machine saw none of it.
  EXPECT_EQ(answer_to(s, ask(K::kHello)).kind, K::kHello);
  EXPECT_EQ(d.with_machine([](Machine& m) { return m.log.size(); }), events);
  EXPECT_EQ(open_files(), 1u);
  EXPECT_FALSE(d.with_machine([](Machine& m) { return m.soc.host_power(); }));
  ::close(s);
  ::close(owner);
  EXPECT_TRUE(until([](Machine& m) { return m.kernel.chrdevs().open_files() == 0; }));
}

// One client opening without end: refused with EMFILE at its limit, said
// in the record, while every other client goes on opening.
TEST_F(DaemonTest, OpensPastTheLimitAreRefused) {
  using K = wire::Kind;
  const int flood = connect_raw(d.socket_path());
  const int other = connect_raw(d.socket_path());
  ASSERT_GE(flood, 0);
  ASSERT_GE(other, 0);
  const wire::Message open_ts = ask(K::kOpen, 0, O_RDWR, 0, "/dev/ts");
  std::vector<uint32_t> handles;
  for (size_t i = 0; i < Daemon::kMaxOpenFiles; ++i) {
    const wire::Message a = answer_to(flood, open_ts);
    ASSERT_GE(a.a, 0) << i;
    handles.push_back(uint32_t(a.a));
  }
  EXPECT_EQ(answer_to(flood, open_ts).a, -EMFILE);
  EXPECT_EQ(d.with_machine([](Machine& m) { return ops(m.log, "/dev/ts").back(); }),
            op::open("/dev/ts", O_RDWR, -EMFILE));
  const wire::Message theirs = answer_to(other, open_ts);
  EXPECT_GE(theirs.a, 0);
  // A file closed makes room for one more.
  EXPECT_EQ(answer_to(flood, ask(K::kClose, handles.back())).a, 0);
  EXPECT_GE(answer_to(flood, open_ts).a, 0);
  ::close(flood);
  ::close(other);
}

// This process's descriptor table full, for a scope: the soft limit is
// lowered so that filling it takes a few hundred at most.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
  }
  ~OutOfDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The acceptor's choice on each failure of accept4: a failure that lasts
// (no descriptor, no memory) never has it try the same queue again at once,
// and out of descriptors it sheds while it holds its reserve.
TEST(AcceptFailureTest, NoLastingFailureIsTriedAgainAtOnce) {
  const struct {
    int err;
    bool reserve_held;
    AcceptFailure want;
  } cases[] = {
      {EMFILE, true, AcceptFailure::kShed},     {ENFILE, true, AcceptFailure::kShed},
      {EMFILE, false, AcceptFailure::kWait},    {ENFILE, false, AcceptFailure::kWait},
      {ENOBUFS, true, AcceptFailure::kWait},    {ENOMEM, true, AcceptFailure::kWait},
      {EINVAL, true, AcceptFailure::kWait},     {EINTR, true, AcceptFailure::kRetry},
      {ECONNABORTED, false, AcceptFailure::kRetry}, {EAGAIN, false, AcceptFailure::kRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err) + std::string(c.reserve_held ? ", reserve held" : ", no reserve"));
    EXPECT_EQ(on_accept_failure(c.err, c.reserve_held), c.want);
  }
}

// A connection the daemon has no descriptor for is taken off the queue and
// closed: the program hears at once, and the acceptor is not woken for it
// again and again. The connections it serves go on, and once descriptors
// are free new ones are served.
TEST_F(DaemonTest, ConnectionsBeyondTheDescriptorsAreShed) {
  using K = wire::Kind;
  const int served = connect_raw(d.socket_path());
  ASSERT_GE(served, 0);
  // Answered, so taken before the descriptors run out.
  ASSERT_EQ(answer_to(served, ask(K::kHello)).kind, K::kHello);
  // UBSan looks at the object of a virtual call through a pipe the first
  // time it meets its type, and a full table refuses the pipe: whatever the
  // daemon calls while the table is full is called once before. An open
  // and a close of the node asked below and of the terminal the machine's
  // loop keeps up, and a landed tick for the modules' timers.
  for (const char* node : {"/dev/ts", "/dev/ttyS1"}) {
    const wire::Message a = answer_to(served, ask(K::kOpen, 0, O_RDWR | O_NONBLOCK, 0, node));
    ASSERT_GE(a.a, 0) << node;
    ASSERT_EQ(answer_to(served, ask(K::kClose, uint32_t(a.a))).a, 0);
  }
  const unsigned long boot = d.with_machine([](Machine& m) { return m.kernel.time().jiffies(); });
  ASSERT_TRUE(until([boot](Machine& m) { return m.kernel.time().jiffies() > boot + 1; }));
  d.with_machine([](Machine& m) { m.kernel.time().land(); });
  const int turned_away = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(turned_away, 0);
  {
    OutOfDescriptors full;
    ASSERT_TRUE(connect_to(turned_away, d.socket_path()));
    pollfd p{turned_away, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(kBound).count())), 1);
    char byte;
    EXPECT_EQ(::recv(turned_away, &byte, 1, 0), 0);
    EXPECT_EQ(answer_to(served, ask(K::kHello)).kind, K::kHello);
    EXPECT_EQ(answer_to(served, ask(K::kOpen, 0, O_RDWR, 0, "/dev/ts")).a, -EMFILE);
  }
  EXPECT_EQ(d.shed(), 1u);
  const int later = connect_raw(d.socket_path());
  ASSERT_GE(later, 0);
  EXPECT_EQ(answer_to(later, ask(K::kHello)).kind, K::kHello);
  ::close(later);
  ::close(turned_away);
  ::close(served);
}

}  // namespace
}  // namespace vboard
