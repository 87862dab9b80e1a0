/*
 * Starts programs under the preload library and gathers what they leave behind. run() forks a
 * child whose environment describes a board, polls until it ends, then reads its output and events
 * from the output directory. exec_on_daemon() replaces the current process instead, with the
 * command and environment board_command() prepares. Both build their command line in
 * command_line(), and whether an emulator is configured decides how the library reaches the
 * program: by the emulator's -E option or by LD_PRELOAD in the environment.
 */
#include "vboard/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vboard {

std::string preload_path() {
  if (const char* p = std::getenv("VBOARD_PRELOAD")) return p;
  return VBOARD_PRELOAD_DEFAULT;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// Cross builds run the program through the emulator, which takes the
// preload library as the guest's environment, not its own.
std::vector<std::string> command_line(const std::vector<std::string>& argv) {
  std::vector<std::string> cmd;
  std::string emulator = VBOARD_EMULATOR;
  if (emulator.empty()) return argv;
  size_t start = 0;
  // Words are separated by '|', so "emu|-x|dir" gives emu, -x and dir. After the last word start
  // is one past the size, which ends the loop.
  while (start < emulator.size()) {
    size_t end = emulator.find('|', start);
    if (end == std::string::npos) end = emulator.size();
    cmd.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  cmd.push_back("-E");
  cmd.push_back("LD_PRELOAD=" + preload_path());
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

}  // namespace

// Events read before a bad line stay in the log. A file that cannot be opened gives no lines, so
// it counts as an empty record and returns true.
bool read_events(const std::string& path, EventLog* log) {
  std::ifstream in(path);
  Event e;
  for (std::string line; std::getline(in, line);) {
    if (!from_json(line, &e)) return false;
    log->add(e.at_ns, std::move(e.what));
  }
  return true;
}

std::vector<TsMatrix> matrices_sent(const EventLog& log) {
  std::vector<TsMatrix> sent;
  // decode_matrix gets a bare pointer with no length, so the size is checked first.
  for (const NodeOp& o : ops(log, "/dev/ts"))
    if (o.op == Op::kWrite && o.arg == 32 && o.bytes.size() == 32) sent.push_back(decode_matrix(o.bytes.data()));
  return sent;
}

std::vector<std::string> RunResult::commands() const { return vboard::commands(log); }

void make_dirs(const std::string& path) {
  // The search starts at 1 to skip a leading '/': "/a/b/c" makes /a and /a/b here, and /a/b/c
  // below. Results are ignored because a directory may already exist.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  ::mkdir(path.c_str(), 0777);
}

namespace {

// The environment a program on the machine needs, set in this process.
void preload_env() {
  if (std::string(VBOARD_EMULATOR).empty()) setenv("LD_PRELOAD", preload_path().c_str(), 1);
  // A sanitized program must accept the board's library ahead of its runtime.
  std::string asan = "verify_asan_link_order=0";
  // The caller's options are kept and ours goes last, where it overrides an earlier value of the
  // same flag.
  if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

// argv[0] found on PATH; the environment is this process's unless env is
// given.
void exec(std::vector<std::string> cmd, std::vector<std::string> env = {}) {
  // The pointers lead into cmd and env, taken by value so that they are writable and live until
  // the exec. Returning at all means failure, with the reason in errno.
  std::vector<char*> args, vars;
  for (std::string& a : cmd) args.push_back(a.data());
  args.push_back(nullptr);
  if (env.empty()) {
    execvp(args[0], args.data());
    return;
  }
  for (std::string& v : env) vars.push_back(v.data());
  vars.push_back(nullptr);
  execvpe(args[0], args.data(), vars.data());
}

}  // namespace

void exec_on_daemon(const std::vector<std::string>& argv, const std::string& socket) {
  if (argv.empty()) {
    // Callers print errno after a return, so it needs a value here too.
    errno = EINVAL;
    return;
  }
  BoardCommand c = board_command(argv, socket);
  // A successful exec discards whatever stdio still holds.
  std::fflush(nullptr);
  exec(c.argv, c.env);
}

std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: ":/bin" tries ./NAME, then /bin/NAME.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

BoardCommand board_command(const std::vector<std::string>& argv, const std::string& socket,
                           const std::vector<std::string>& extra) {
  BoardCommand c;
  std::vector<std::string> program = argv;
  // The emulator of a cross build takes only a path.
  if (!program.empty() && !find_program(program[0]).empty()) program[0] = find_program(program[0]);
  c.argv = command_line(program);
  std::vector<std::string> set = {"VBOARD_SOCKET=" + socket};
  if (std::string(VBOARD_EMULATOR).empty()) set.push_back("LD_PRELOAD=" + preload_path());
  const char* asan = std::getenv("ASAN_OPTIONS");
  set.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  set.insert(set.end(), extra.begin(), extra.end());
  auto name = [](const std::string& v) { return v.substr(0, v.find('=')); };
  // An inherited variable that set also names is dropped, since getenv would find the old value
  // first: with VBOARD_SOCKET=/a inherited and socket /b, only /b remains.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || name(s) == name(v);
    if (!replaced) c.env.push_back(v);
  }
  c.env.insert(c.env.end(), set.begin(), set.end());
  return c;
}

RunResult run(const std::vector<std::string>& argv, const Options& o, int time_limit) {
  if (argv.empty() || o.out.empty()) throw std::invalid_argument("run: no program or no output directory");
  make_dirs(o.out);
  std::string out_file = o.out + "/stdout.txt";
  std::vector<std::string> cmd = command_line(argv);

  // Whatever the caller has buffered must not be written a second time by the child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("run: fork failed");
  if (pid == 0) {
    // Done after the fork, so the caller's own environment stays as it was.
    o.to_env();
    // A machine of its own, whatever the caller's environment says.
    unsetenv("VBOARD_SOCKET");
    preload_env();
    if (!freopen("/dev/null", "r", stdin) || !freopen(out_file.c_str(), "w", stdout)) _exit(127);
    exec(cmd);
    // A program that cannot be started therefore shows as exit status 127. _exit skips the exit
    // handlers copied from the parent.
    _exit(127);
  }

  RunResult r;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit);
  for (;;) {
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("run: waitpid failed");
    // The kill is sent once, and the loop goes on until waitpid reaps the child; status is then
    // normally 9, with exited false.
    if (std::chrono::steady_clock::now() > deadline && !r.timed_out) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.exited = WIFEXITED(wstatus);
  r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  std::ifstream in(out_file);
  r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!read_events(o.out + "/events.jsonl", &r.log)) throw std::runtime_error("run: unreadable events in " + o.out);
  return r;
}

}  // namespace vboard
