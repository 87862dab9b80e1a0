// The core: the model code, the version text, and the power commands by
// model. A command that runs never returns, so it runs in a child process;
// the child must be found asleep after the board recorded the command, and
// still asleep after a signal has come and gone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace periph_test {
namespace {

using Core = OnBoard;

TEST_F(Core, ModelCodeAndVersion) {
  EXPECT_EQ(gettarget(), 3) << "known before libperiph_init";
  const char* version = libperiph_version();
  EXPECT_STREQ(version, "0.3");
  EXPECT_EQ(libperiph_init(), 3);
  EXPECT_EQ(target, 3);
  EXPECT_EQ(libperiph_init(), 3);
  EXPECT_EQ(target, 3);
  EXPECT_EQ(libperiph_version(), version) << "the same constant text every time";
  EXPECT_STREQ(libperiph_version(), "0.3");
}

TEST_F(Core, PeloRebootReturnsAtOnce) {
  target = 3;
  pelo_reboot();
  EXPECT_TRUE(vboard::commands(sb.log).empty());
  EXPECT_EQ(target, 3);
}

struct Refusal {
  int target;
  bool reboot;
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << (r.reboot ? "reboot" : "poweroff") << " target " << r.target;
}

class PowerRefused : public OnBoard, public testing::WithParamInterface<Refusal> {};

TEST_P(PowerRefused, RunsNothing) {
  target = GetParam().target;
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetParam().reboot ? reboot() : poweroff(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(vboard::commands(sb.log).empty());
  EXPECT_EQ(target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Core, PowerRefused,
                         testing::Values(Refusal{0, false}, Refusal{0, true}, Refusal{2, true}, Refusal{3, true},
                                         Refusal{4, false}, Refusal{4, true}, Refusal{-1, false}, Refusal{-1, true}));

// --- The child's side.

int g_report_fd = -1;

// Writes what the child's board recorded, one command a line, then an
// empty line. It runs while the child waits inside the library.
extern "C" void report_commands(int) {
  if (vboard::Machine* m = vboard::installed()) {
    for (const std::string& c : vboard::commands(m->log)) {
      (void)!write(g_report_fd, c.data(), c.size());
      (void)!write(g_report_fd, "\n", 1);
    }
  }
  (void)!write(g_report_fd, "\n", 1);
}

// --- The parent's side.

// The scheduler state of a process: 'S' asleep, 'R' running, 'Z' ended.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Whether the child settles asleep. Polling is how one sees another
// process's state; the bound only keeps a spinning child from hanging the
// run and plays no part in the verdict.
bool settles_asleep(pid_t pid) {
  for (int i = 0; i < 30000; ++i) {
    char s = state_of(pid);
    if (s == 'S') return true;
    if (s == 'Z' || s == 0) return false;
    usleep(1000);
  }
  return false;
}

std::vector<std::string> read_report(int fd) {
  std::vector<std::string> lines;
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
    } else if (line.empty()) {
      return lines;
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  lines.push_back("(the child ended)");
  return lines;
}

struct Command {
  const char* name;
  int target;
  void (*call)();
  const char* command;
};

void PrintTo(const Command& c, std::ostream* os) {
  *os << c.name;
}

const Command kCommands[] = {
    {"PoweroffOrvo", 1, [] { poweroff(); }, "orvopwroff.bin"},
    {"PoweroffCode2", 2, [] { poweroff(); }, "orvopwroff.bin"},
    {"PoweroffPelo", 3, [] { poweroff(); }, "orvopwroff.bin"},
    {"RebootOrvo", 1, [] { reboot(); }, "shutdown -hr now"},
    {"OrvoPoweroffVariant", 0, orvo_poweroff, "orvopwroff.bin"},
    {"PeloPoweroffVariant", 0, pelo_poweroff, "orvopwroff.bin"},
    {"OrvoRebootVariant", 0, orvo_reboot, "shutdown -hr now"},
};

class PowerCommand : public OnBoard, public testing::WithParamInterface<Command> {};

TEST_P(PowerCommand, RunsItsCommandAndWaitsAsleep) {
  const Command& c = GetParam();
  target = c.target;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The signal waits, blocked, until the child has its handler.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = report_commands;
    sigaction(SIGUSR1, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    c.call();
    _exit(70);  // the library returned
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  close(fds[1]);

  // A child can be seen asleep a moment before it reaches the library (the
  // emulator's own locks); it then reports nothing yet and is asked again.
  std::vector<std::string> report;
  for (int ask = 0; ask < 20 && report.empty(); ++ask) {
    if (!settles_asleep(pid)) break;
    kill(pid, SIGUSR1);
    report = read_report(fds[0]);
  }
  EXPECT_EQ(report, std::vector<std::string>{c.command});
  EXPECT_TRUE(settles_asleep(pid)) << "the wait gave up after a signal";

  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself, status " << status;
}

INSTANTIATE_TEST_SUITE_P(Core, PowerCommand, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace periph_test
