/*
 * Plays parsed scenarios on a board and reports how they went. test_main loads every file first,
 * then hands each scenario to run, which makes a fresh output folder, settles the timing and
 * passes it to a Trial. The Trial fills the disk, builds the daemon and takes the steps in order.
 * Waiting goes through run_until, which in virtual time lets the programs come to rest, asks
 * whether the awaited thing holds, and only then moves the clock. A step that fails throws Failed,
 * which Trial::run turns into the Outcome that summary and junit print.
 */
#include <fcntl.h>
#include <ftw.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "vboard/daemon.h"
#include "vboard/hands.h"
#include "vboard/options.h"
#include "vboard/png.h"
#include "vboard/run.h"
#include "vboard/scenario_run.h"

namespace vboard::scenario {

namespace {

using std::chrono::steady_clock;

// A program's output kept for matching: enough for any test's messages,
// bounded against one that prints without end.
constexpr size_t kKeptOutput = 1 << 20;
// How many events of the record a failure shows.
constexpr size_t kTailEvents = 40;
// A real-time board is looked at this often.
constexpr auto kRealTimeLook = std::chrono::milliseconds(5);

// Cuts rather than rounds: 1234567 ns gives 1.234 ms.
std::string ms(int64_t ns) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%03lld ms", static_cast<long long>(ns / 1000000),
                static_cast<long long>(ns / 1000 % 1000));
  return text;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return bool(out);
}

bool read_file(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  return true;
}

// A compiled pattern, freed with it.
class Pattern {
 public:
  // These flags are the ones the parser tried the pattern with, so a pattern that parsed compiles
  // here too.
  explicit Pattern(const std::string& p) { ok_ = ::regcomp(&re_, p.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) == 0; }
  ~Pattern() {
    if (ok_) ::regfree(&re_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool found_in(const std::string& text) const { return ok_ && ::regexec(&re_, text.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t re_{};
  bool ok_ = false;
};

// A failed step: what it expected and what the board showed.
struct Failed {
  // Thrown from any depth of a step and caught in Trial::run, which makes why the outcome's
  // failure.
  std::string why;
};

// The running side of a scenario::Program. out goes to -1 once the pipe has ended or been closed,
// and wstatus means something only after ended is set.
struct Program {
  pid_t pid = -1;
  int out = -1;  // the read end of its stdout and stderr
  std::string output;
  bool ended = false;
  int wstatus = 0;
};

// One scenario on its board.
class Trial {
 public:
  Trial(const Scenario& s, const RunOptions& o, const std::string& out, Outcome* r)
      : s_(s), o_(o), out_(out), r_(r) {}
  // Covers the ways out of run() that do not reach its own call; a second call finds nothing left
  // to stop.
  ~Trial() { stop_programs(); }

  void run();

 private:
  Machine& m() { return daemon_->machine(); }
  int64_t now() { return daemon_->with_machine([](Machine& m) { return m.clock.now(); }); }

  void set_up();
  void step(const Step& st);
  // Lets the board run to `until` of board time, or until holds() does
  // (looked at whenever every program waits): whether it held.
  bool run_until(int64_t until, const std::function<bool()>& holds = nullptr);
  // Every program waits, each has connected or ended, and what they wrote
  // is read. Throws Failed when the board stalls.
  void settle();
  bool programs_ready();
  void drain();
  void start(const scenario::Program& p, bool foreground);
  // The parser lets a step refer only to a program from an earlier line, so at() finds it.
  Program& program(const std::string& name) { return programs_.at(name); }
  void stop_programs();
  // Does f to the board; the step fails with what f says went wrong.
  void act(const std::function<std::string(Machine&)>& f);
  void pen(PenEvent e, const Point& p);
  void drag(const Drag& d);
  void expect(int64_t within, const std::function<bool()>& holds, const std::function<std::string()>& expected,
              const std::function<std::string()>& seen);
  bool screen_matches(const ExpectScreen& e, long* differing);
  void fail_report(const std::string& why);
  std::string record_tail();

  const Scenario& s_;
  const RunOptions& o_;
  const std::string out_;
  Outcome* r_;
  std::unique_ptr<Daemon> daemon_;
  std::map<std::string, Program> programs_;
  size_t record_from_ = 0;  // where the next `expect record` searches from
};

void Trial::set_up() {
  Options opt;
  for (const auto& [flag, value] : s_.board) {
    std::string error;
    const OptionRow* row = find_option(flag);
    if (!row || !set_option(*row, flag.c_str(), value, &opt, &error)) throw Failed{"board: " + error};
  }
  opt.sandbox = out_ + "/disk";
  opt.out = out_;
  make_dirs(opt.sandbox);
  for (const Seed& f : s_.files) {
    std::string bytes = f.content.text;
    if (!f.content.local.empty() && !read_file(f.content.local, &bytes))
      throw Failed{"line " + std::to_string(f.line) + ": cannot read " + f.content.local};
    // Only /mnt/hd is cut off, so /mnt/hd/a/b becomes disk/a/b under the output folder.
    const std::string host = opt.sandbox + f.path.substr(std::strlen("/mnt/hd"));
    make_dirs(host.substr(0, host.rfind('/')));
    if (!write_file(host, bytes)) throw Failed{"line " + std::to_string(f.line) + ": cannot write " + host};
  }
  // Made last: the disk is filled before the board sees it, and a throw further up leaves daemon_
  // null, which run() tests for before it uses the board.
  daemon_ = std::make_unique<Daemon>(opt, s_.real_time ? Clock::Mode::kRealTime : Clock::Mode::kVirtual);
}

void Trial::run() {
  const auto started = steady_clock::now();
  int64_t board_start = 0;
  try {
    set_up();
    board_start = now();
    for (const Step& st : s_.steps) {
      // Noted before the step runs, so that a failure inside it is reported at this line.
      r_->line = line_of(st);
      step(st);
    }
    // What the programs do after the last step is not the scenario's: the
    // record ends with it.
    settle();
    r_->line = 0;
    r_->passed = true;
  } catch (const Failed& f) {
    r_->failure = f.why;
  } catch (const std::exception& e) {
    // A board that cannot be made (no socket, no descriptor): this
    // scenario fails with the reason, and the next one still runs.
    r_->failure = std::string("the board: ") + e.what();
  }
  // Has to come before fail_report, which prints board_ns.
  if (daemon_) r_->board_ns = now() - board_start;
  // The picture and the record are taken before the programs are stopped, so killing them cannot
  // change what the failure shows of the board.
  if (!r_->passed) fail_report(r_->failure);
  if (daemon_) daemon_->with_machine([](Machine& m) { m.report(); });
  // Reads what is left in the pipes, so it comes before the outputs are written to files.
  stop_programs();
  for (auto& [name, p] : programs_) write_file(out_ + "/" + name + ".out", p.output);
  daemon_.reset();
  r_->wall_s = std::chrono::duration<double>(steady_clock::now() - started).count();
}

void Trial::act(const std::function<std::string(Machine&)>& f) {
  const std::string error = daemon_->with_machine(f);
  if (!error.empty()) throw Failed{error};
}

void Trial::pen(PenEvent e, const Point& p) {
  act([&](Machine& m) { return m.hands.pen(e, p.x, p.y, p.raw); });
}

// A straight line, one point per sample of the held pen.
void Trial::drag(const Drag& d) {
  const PenHold from = daemon_->with_machine([](Machine& m) { return m.hands.held(); });
  if (!from.down) throw Failed{"drag: the pen is not down"};
  // A drag shorter than one sample gives 0 steps: the loop, and with it the division, is skipped
  // and only the last move is made.
  const int64_t steps = d.over / Hands::kPenSampleNs;
  // The line is worked out in the target's kind of coordinate, so both ends are in the same units
  // even if the pen went down in the other kind.
  const int fx = d.to.raw ? from.raw_x : from.x, fy = d.to.raw ? from.raw_y : from.y;
  const int64_t start = now();
  // From 0 to 100 in 4 steps the moves go to 25, 50 and 75, and the last one after the loop goes
  // to the exact target. Times are counted from start, so they do not drift.
  for (int64_t i = 1; i < steps; ++i) {
    run_until(start + i * Hands::kPenSampleNs);
    pen(PenEvent::kMove, Point{int(fx + (d.to.x - fx) * i / steps), int(fy + (d.to.y - fy) * i / steps), d.to.raw});
  }
  run_until(start + d.over);
  pen(PenEvent::kMove, d.to);
}

void Trial::step(const Step& st) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Start>) {
          start(x, false);
        } else if constexpr (std::is_same_v<T, Run>) {
          start(x, true);
        } else if constexpr (std::is_same_v<T, Kill>) {
          Program& prog = program(x.name);
          // Once a program has been reaped its number may belong to another process, so no signal
          // is sent.
          if (!prog.ended) ::kill(prog.pid, x.signal);
        } else if constexpr (std::is_same_v<T, Press> || std::is_same_v<T, Release>) {
          act([&](Machine& m) { return m.hands.key(x.key, std::is_same_v<T, Press>); });
        } else if constexpr (std::is_same_v<T, Hold>) {
          act([&](Machine& m) { return m.hands.key(x.key, true); });
          run_until(now() + x.duration);
          act([&](Machine& m) { return m.hands.key(x.key, false); });
        } else if constexpr (std::is_same_v<T, Touch>) {
          pen(PenEvent::kDown, x.at);
        } else if constexpr (std::is_same_v<T, Drag>) {
          drag(x);
        } else if constexpr (std::is_same_v<T, Lift>) {
          // The pen lifts where it is held, in the kind of coordinate it is held in, as the step
          // itself gives no point.
          const PenHold h = daemon_->with_machine([](Machine& m) { return m.hands.held(); });
          pen(PenEvent::kUp, h.raw ? Point{h.raw_x, h.raw_y, true} : Point{h.x, h.y, false});
        } else if constexpr (std::is_same_v<T, Tap>) {
          pen(PenEvent::kDown, x.at);
          run_until(now() + x.hold);
          pen(PenEvent::kUp, x.at);
        } else if constexpr (std::is_same_v<T, Ac>) {
          act([&](Machine& m) {
            m.hands.ac_in(x.in);
            return std::string();
          });
        } else if constexpr (std::is_same_v<T, PowerOff>) {
          act([&](Machine& m) {
            m.hands.power_off(x.on);
            return std::string();
          });
        } else if constexpr (std::is_same_v<T, Battery>) {
          act([&](Machine& m) { return m.hands.battery(x.value); });
        } else if constexpr (std::is_same_v<T, Jack>) {
          act([&](Machine& m) { return m.hands.jack(x.value); });
        } else if constexpr (std::is_same_v<T, FaultStep>) {
          act([&](Machine& m) {
            for (const Fault& f : x.faults) m.nodes.inject(f);
            return std::string();
          });
        } else if constexpr (std::is_same_v<T, Wait>) {
          run_until(now() + x.duration);
        } else if constexpr (std::is_same_v<T, ExpectOutput>) {
          const Pattern p(x.pattern);
          Program& prog = program(x.name);
          // Searches all output that is kept, from before this step too; unlike with expect
          // record, a match is not used up.
          expect(
              x.within, [&] { return p.found_in(prog.output); },
              [&] { return x.name + "'s output to match \"" + x.pattern + "\""; },
              [&] {
                const std::string& o = prog.output;
                return "its output" + std::string(o.size() > 2000 ? " (last 2000 bytes)" : "") + ":\n" +
                       o.substr(o.size() > 2000 ? o.size() - 2000 : 0);
              });
        } else if constexpr (std::is_same_v<T, ExpectExit>) {
          Program& prog = program(x.name);
          // Nothing matches while the program runs. The two ways to end are kept apart: one killed
          // by signal 9 does not count as status 9.
          auto is = [&] {
            const int w = prog.wstatus;
            return prog.ended && (x.signal ? WIFSIGNALED(w) && WTERMSIG(w) == x.value
                                           : WIFEXITED(w) && WEXITSTATUS(w) == x.value);
          };
          expect(
              x.within, is,
              [&] { return x.name + " to end with " + (x.signal ? "signal " : "status ") + std::to_string(x.value); },
              [&] {
                const int w = prog.wstatus;
                if (!prog.ended) return std::string("it still runs");
                return WIFEXITED(w) ? "status " + std::to_string(WEXITSTATUS(w))
                                    : "signal " + std::to_string(WTERMSIG(w));
              });
        } else if constexpr (std::is_same_v<T, ExpectLed> || std::is_same_v<T, ExpectHostPower>) {
          auto level = [&] {
            return daemon_->with_machine([&](Machine& m) {
              if constexpr (std::is_same_v<T, ExpectLed>)
                return m.soc.led(x.led);
              else
                return m.soc.host_power();
            });
          };
          std::string what;
          if constexpr (std::is_same_v<T, ExpectLed>)
            what = "LED" + std::to_string(x.led);
          else
            what = "host power";
          expect(
              x.within, [&] { return level() == x.on; },
              [&] { return what + (x.on ? " on" : " off"); }, [&] { return what + (level() ? " on" : " off"); });
        } else if constexpr (std::is_same_v<T, ExpectRecord>) {
          const Pattern p(x.pattern);
          // from moves on past events that did not match, so each look formats only new ones.
          // record_from_ moves only on a match.
          size_t from = record_from_;
          auto found = [&] {
            size_t first = 0;
            const std::vector<Event> es = m().log.since(from, SIZE_MAX, &first);
            for (size_t i = 0; i < es.size(); ++i)
              if (p.found_in(format(es[i]))) {
                // The next expect record starts after this event, so two in a row need two events,
                // in that order.
                record_from_ = first + i + 1;
                return true;
              }
            from = first + es.size();
            return false;
          };
          expect(
              x.within, found, [&] { return "an event of the record to match \"" + x.pattern + "\""; },
              [&] { return "none did; the record ends:\n" + record_tail(); });
        } else if constexpr (std::is_same_v<T, ExpectScreen>) {
          long differing = -1;
          expect(
              x.within, [&] { return screen_matches(x, &differing); },
              [&] {
                return "the screen" +
                       (x.has_rect ? " at " + std::to_string(x.x) + "," + std::to_string(x.y) + " " +
                                         std::to_string(x.w) + "x" + std::to_string(x.h)
                                   : std::string()) +
                       " to match " + x.png + (x.tolerance ? " within " + std::to_string(x.tolerance) + " pixels" : "");
              },
              [&] {
                return differing < 0 ? "the reference cannot be read as a " + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + " PNG"
                                     : std::to_string(differing) + " pixels differ (screen.png is the screen)";
              });
        } else if constexpr (std::is_same_v<T, ExpectFile>) {
          const std::string host = out_ + "/disk" + x.path.substr(std::strlen("/mnt/hd"));
          // The wanted bytes are read once, before the wait; the file on the disk is read again at
          // every look, as a program may still be writing it.
          std::string want = x.content.text, have;
          if (!x.content.local.empty() && !read_file(x.content.local, &want))
            throw Failed{"cannot read " + x.content.local};
          expect(
              x.within, [&] { return read_file(host, &have) && have == want; },
              [&] { return x.path + " to hold " + std::to_string(want.size()) + " bytes as given"; },
              [&] {
                return read_file(host, &have) ? "it holds " + std::to_string(have.size()) + " other bytes"
                                              : std::string("there is no such file");
              });
        } else if constexpr (std::is_same_v<T, Screenshot>) {
          // In virtual time this lets the programs come to rest, so the picture does not catch
          // them halfway through drawing.
          settle();
          const std::string path = out_ + "/" + x.name + ".png";
          if (!daemon_->with_machine([&](Machine& m) { return m.fb->screenshot(path); }))
            throw Failed{"cannot write " + path};
        }
      },
      st);
}

void Trial::expect(int64_t within, const std::function<bool()>& holds, const std::function<std::string()>& expected,
                   const std::function<std::string()>& seen) {
  const int64_t from = now();
  // Even with a wait of 0 holds is asked once, as run_until looks before it compares the time.
  // expected and seen are called only on failure, so seen describes the board as it is at the end
  // of the wait.
  if (run_until(from + within, holds)) return;
  throw Failed{"expected " + expected() + " within " + ms(within) + "; " + seen()};
}

bool Trial::screen_matches(const ExpectScreen& e, long* differing) {
  Image ref;
  // The reference is a picture of the whole screen even when only a rect is compared; x and y mean
  // the same place in both.
  if (!read_png(e.png, &ref) || ref.width != uint32_t(kScreenWidth) || ref.height != uint32_t(kScreenHeight)) {
    *differing = -1;
    return false;
  }
  const int w = e.has_rect ? e.w : kScreenWidth, h = e.has_rect ? e.h : kScreenHeight, x0 = e.has_rect ? e.x : 0,
            y0 = e.has_rect ? e.y : 0;
  long n = 0;
  daemon_->with_machine([&](Machine& m) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += m.fb->rgb(x, y) != ref.at(x, y);
  });
  *differing = n;
  return n <= e.tolerance;
}

// The record shows the daemon's descriptor for each open node, and a new
// one takes the lowest number free: the runner's own descriptors (its
// programs' pipes, opened and closed while they run) are moved above where
// the board's are, so that they never change which number a node gets.
int out_of_the_way(int fd) {
  constexpr int kRunnersOwn = 768;  // under the usual limit of 1024
  if (fd < 0 || fd >= kRunnersOwn) return fd;
  // Gives the lowest free number from kRunnersOwn up; if there is none, the old descriptor is kept
  // and used.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kRunnersOwn);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

void Trial::start(const scenario::Program& p, bool foreground) {
  // Tested first, so a missing program fails the step by name instead of showing up as a child
  // that ends with status 127.
  if (find_program(p.program).empty()) throw Failed{p.program + " is not on PATH"};
  std::vector<std::string> argv = {p.program};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  BoardCommand c = board_command(argv, daemon_->socket_path(), p.env);
  // Everything the child needs is made before the fork: the board's
  // threads may hold locks the child would never see let go.
  std::vector<char*> args, vars;
  // These point into the strings of c, which must stay unchanged until the child has called exec.
  for (std::string& a : c.argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& v : c.env) vars.push_back(v.data());
  vars.push_back(nullptr);
  int pipe[2];
  // Close-on-exec keeps later programs from inheriting the write end, which would hold back the
  // end of file after this program has ended. The copies that dup2 makes as 0, 1 and 2 do not
  // carry the flag, so the program keeps those.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw Failed{"no pipe for " + p.name + ": " + std::strerror(errno)};
  for (int& end : pipe) end = out_of_the_way(end);
  const int null = out_of_the_way(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  static const char kCannot[] = "vboard test: cannot start the program\n";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // The child makes its own process group, so that stop_programs can kill it along with what it
  // has started. If exec fails, the message goes down the pipe and the child ends with 127, as a
  // shell does for a command it cannot find.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(null, 0);
    ::dup2(pipe[1], 1);
    ::dup2(pipe[1], 2);
    ::execvpe(args[0], args.data(), vars.data());
    (void)!::write(2, kCannot, sizeof kCannot - 1);
    ::_exit(127);
  }
  ::close(pipe[1]);
  if (null >= 0) ::close(null);
  if (pid < 0) {
    ::close(pipe[0]);
    throw Failed{"cannot fork for " + p.name + ": " + std::strerror(errno)};
  }
  ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
  Program& prog = programs_[p.name];
  prog.pid = pid;
  prog.out = pipe[0];
  // Until it has connected (or ended) the board waits for it, so programs
  // started one after another join the board in that order.
  settle();
  if (!foreground) return;
  // run waits for the end only; whatever status the program ends with passes, and expect exit is
  // there to test it. The limit is in board time.
  if (!run_until(now() + kRunLimit, [&] { return prog.ended; }))
    throw Failed{"expected " + p.name + " to end within " + ms(kRunLimit) + "; it still runs"};
}

void Trial::drain() {
  char buf[4096];
  for (auto& [name, p] : programs_) {
    if (p.out < 0) continue;
    ssize_t n;
    // The pipe does not block, so read gives -1 when it is empty for now and 0 when all write ends
    // are closed; only the 0 closes it here.
    while ((n = ::read(p.out, buf, sizeof buf)) > 0) {
      p.output.append(buf, size_t(n));
      // Drops the oldest bytes, so the newest 1 MiB is kept.
      if (p.output.size() > kKeptOutput) p.output.erase(0, p.output.size() - kKeptOutput);
    }
    if (n == 0) {
      ::close(p.out);
      p.out = -1;
    }
  }
}

bool Trial::programs_ready() {
  for (auto& [name, p] : programs_) {
    if (p.ended) continue;
    if (::waitpid(p.pid, &p.wstatus, WNOHANG) == p.pid) {
      p.ended = true;
      // Killed in a sleep: its files close now, and the board is not quiet
      // until they have.
      daemon_->gone(p.pid);
      return false;
    }
    // A program that is neither ended nor asleep may still act at this moment of board time, so
    // the clock must not move yet.
    if (!daemon_->asleep(p.pid)) return false;
  }
  return true;
}

void Trial::settle() {
  // In real time nothing is waited for and the answer is ignored; the call is made for its side
  // effect of reaping programs that have ended.
  if (s_.real_time) {
    programs_ready();
  } else if (!daemon_->wait_quiet(o_.stall, [this] { return programs_ready(); }, [this] { drain(); })) {
    std::string busy;
    for (auto& [name, p] : programs_)
      if (!p.ended) busy += " " + name;
    throw Failed{"the board stalled: for " + std::to_string(o_.stall.count()) +
                 " s of host time a program neither slept nor ended (busy, or blocked off the board?); running:" +
                 busy};
  }
  // One more read after the board has come to rest, so that holds() sees what was written up to
  // this moment.
  drain();
}

bool Trial::run_until(int64_t until, const std::function<bool()>& holds) {
  for (;;) {
    settle();
    if (holds && holds()) return true;
    const int64_t t = now();
    if (t >= until) return false;
    if (s_.real_time) {
      std::this_thread::sleep_for(kRealTimeLook);
      continue;
    }
    // Goes to the next moment something is due, but not back before t nor past until. With t at 10
    // and until at 100, a wake at 40 gives 40, one at 300 gives 100 and one at 5 stays at 10.
    daemon_->advance_to(std::min(until, std::max(t, daemon_->next_wake())));
  }
}

void Trial::stop_programs() {
  for (auto& [name, p] : programs_) {
    // The whole group is killed, then the program by itself, in case it has not made its group
    // yet. The blocking waitpid then reaps it, so no zombie is left.
    if (!p.ended && p.pid > 0) {
      ::kill(-p.pid, SIGKILL);
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &p.wstatus, 0);
      p.ended = true;
    }
    // After the kill, takes what the programs wrote last; -1 then marks the pipe closed so that a
    // second call skips it.
    drain();
    if (p.out >= 0) ::close(p.out);
    p.out = -1;
  }
}

std::string Trial::record_tail() {
  size_t first = 0;
  const size_t total = m().log.total();
  const std::vector<Event> es = m().log.since(total > kTailEvents ? total - kTailEvents : 0, kTailEvents, &first);
  std::string out;
  for (const Event& e : es) out += "  " + format(e) + "\n";
  return out;
}

void Trial::fail_report(const std::string& why) {
  std::string text = s_.path + ":" + std::to_string(r_->line) + ": " + why + "\n";
  text += "at " + ms(r_->board_ns) + " of board time\n";
  if (daemon_) {
    daemon_->with_machine([&](Machine& m) { m.fb->screenshot(out_ + "/failure.png"); });
    text += "the record's last events:\n" + record_tail();
  }
  write_file(out_ + "/failure.txt", text);
}

std::string xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes have no place in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += "?";
        else out += c;
    }
  }
  return out;
}

// A scenario's folder is made afresh for every run, so that nothing of an
// earlier one (its disk above all) changes what this one does. Only a
// folder this runner made (it holds the mark) is ever removed.
constexpr char kMark[] = ".vboard-test";

int remove_one(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

bool fresh_folder(const std::string& dir, std::string* error) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (::access((dir + "/" + kMark).c_str(), F_OK) != 0) {
      *error = dir + " is in the way: not a folder vboard test made";
      return false;
    }
    // FTW_DEPTH gives a folder after what is in it, as remove takes only empty ones. FTW_PHYS does
    // not follow links, so a link on the scenario's disk is removed and what it points to is left
    // alone.
    if (::nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) {
      *error = "cannot remove the earlier " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  make_dirs(dir);
  // Written straight after the folder is made, so that even a run broken off early leaves a folder
  // the next one may remove.
  if (!write_file(dir + "/" + kMark, "")) {
    *error = "cannot write in " + dir;
    return false;
  }
  return true;
}

std::string base_name(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // Only the last ending goes: a.b.txt gives a.b. A name whose only dot comes first is kept whole,
  // or nothing would be left of it.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

Outcome run(const Scenario& s, const RunOptions& o) {
  Outcome r;
  r.path = s.path;
  r.name = base_name(s.path);
  r.out = o.out + "/" + r.name;
  r.real_time = s.real_time;
  if (!fresh_folder(r.out, &r.failure)) return r;
  // A copy, so the timing can be added without changing the caller's scenario. It has to live
  // until the Trial is done, which holds it by reference.
  Scenario with = s;
  // The scenario's own timing wins; then the runner's; then the device's.
  if (std::none_of(s.board.begin(), s.board.end(), [](const auto& b) { return b.first == "--timing"; }))
    with.board.emplace_back("--timing", o.timing.empty() ? "device" : o.timing);
  for (const auto& b : with.board)
    if (b.first == "--timing") r.timing = b.second;
  Trial(with, o, r.out, &r).run();
  return r;
}

std::string summary(const Outcome& r) {
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.2f s", r.wall_s);
  std::string line = std::string(r.passed ? "PASS " : "FAIL ") + r.path + " (" + ms(r.board_ns) + " of board time" +
                     (r.real_time ? ", in real time" : ", " + r.timing + " timing") + ", " + wall + ")";
  if (!r.passed) line += "\n  " + r.path + ":" + std::to_string(r.line) + ": " + r.failure + "\n  see " + r.out;
  return line;
}

std::string junit(const std::vector<Outcome>& all) {
  size_t failures = 0;
  double wall = 0;
  for (const Outcome& r : all) {
    failures += !r.passed;
    wall += r.wall_s;
  }
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<testsuite name=\"vboard test\" tests=\"" << all.size() << "\" failures=\"" << failures << "\" time=\"" << wall
    << "\">\n";
  for (const Outcome& r : all) {
    x << "  <testcase classname=\"scenario\" name=\"" << xml(r.name) << "\" file=\"" << xml(r.path) << "\" time=\""
      << r.wall_s << "\">\n";
    x << "    <properties><property name=\"board_ms\" value=\"" << r.board_ns / 1000000 << "\"/>"
      << "<property name=\"time\" value=\"" << (r.real_time ? "real" : "virtual") << "\"/>"
      << "<property name=\"timing\" value=\"" << xml(r.timing) << "\"/></properties>\n";
    // The attribute holds the first 200 bytes of the failure, the element its full text.
    if (!r.passed)
      x << "    <failure message=\"" << xml(r.path + ":" + std::to_string(r.line) + ": " + r.failure.substr(0, 200))
        << "\">" << xml(r.failure) << "\nsee " << xml(r.out) << "</failure>\n";
    x << "  </testcase>\n";
  }
  x << "</testsuite>\n";
  return x.str();
}

int test_main(int argc, char** argv) {
  RunOptions o;
  std::string junit_path;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value, or has one that is not accepted, falls through to the branch
    // for a leading dash and prints the usage.
    const bool has_value = i + 1 < argc;
    if (a == "--out" && has_value) {
      o.out = argv[++i];
    } else if (a == "--junit" && has_value) {
      junit_path = argv[++i];
    } else if (a == "--timing" && has_value && (std::string(argv[i + 1]) == "exact" || std::string(argv[i + 1]) == "device")) {
      o.timing = argv[++i];
    } else if (a == "--stall" && has_value && std::atoi(argv[i + 1]) > 0) {
      o.stall = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr,
                   "usage: vboard test [--out DIR] [--junit FILE] [--timing exact|device] [--stall SECONDS] "
                   "SCENARIO...\n");
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "vboard test: no scenario given\n");
    return 2;
  }
  // Every file is read and checked before anything runs.
  std::vector<Scenario> all(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string error;
    if (!load(files[i], &all[i], &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }
  std::vector<Outcome> results;
  for (const Scenario& s : all) {
    results.push_back(run(s, o));
    std::printf("%s\n", summary(results.back()).c_str());
    // Flushed after each scenario so that results show as they come even when stdout is a file or
    // a pipe.
    std::fflush(stdout);
  }
  const size_t failed = size_t(std::count_if(results.begin(), results.end(), [](const Outcome& r) { return !r.passed; }));
  std::printf("%zu passed, %zu failed\n", results.size() - failed, failed);
  if (!junit_path.empty() && !write_file(junit_path, junit(results))) {
    std::fprintf(stderr, "vboard test: cannot write %s\n", junit_path.c_str());
    return 2;
  }
  // 0 when all passed and 1 when a scenario failed; the returns of 2 above mean that nothing was
  // run or the JUnit file could not be written.
  return failed ? 1 : 0;
}

}  // namespace vboard::scenario
