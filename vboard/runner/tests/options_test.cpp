// vboard's options and the preload's VBOARD_* variables, given to the real
// programs: a value they do not take stops them before any program runs,
// with a message that names the option, the value and what it takes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vboard/fault.h"

namespace {

struct Result {
  int status = -1;
  std::string output;  // standard output and error together
};

std::string single_quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command line; the board's daemon, if the caller has one,
// stays out of it.
Result shell(const std::string& command) {
  Result r;
  FILE* p = ::popen(("unset VBOARD_SOCKET; " + command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vboard-options-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    out_ = dir;
  }
  void TearDown() override { shell("rm -rf " + single_quoted(out_)); }

  Result vboard(const std::vector<std::string>& args) {
    std::string cmd = std::string(EMULATOR) + " " + single_quoted(VBOARD_PATH);
    for (const std::string& a : args) cmd += " " + single_quoted(a);
    return shell(cmd);
  }
  Result run_with(const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--out", out_, "--", PROGRAM_PATH});
    return vboard(args);
  }
  // The program with the preload library and one variable set.
  Result preload_with(const std::string& name, const std::string& value) {
    std::string emulator = EMULATOR;
    std::string preload = "LD_PRELOAD=" + single_quoted(PRELOAD_PATH);
    // The emulator passes the environment on, but the preload library is
    // the guest's, not its own.
    if (!emulator.empty()) preload = emulator + " -E " + preload;
    return shell("VBOARD_OUT=" + single_quoted(out_) + " " + name + "=" + single_quoted(value) + " " + preload + " " +
                 single_quoted(PROGRAM_PATH));
  }

  std::string out_;
};

// A setting given a value it does not take, and what it does take.
struct Refused {
  const char* name;
  const char* value;
  const char* takes;
};

// The run ended with status and the line naming the setting, the value and
// what it takes, and no program ran.
void expect_refusal(const Result& r, int status, const Refused& c) {
  EXPECT_EQ(r.status, status) << c.name << " '" << c.value << "'\n" << r.output;
  const std::string reason = std::string(c.name) + ": \"" + c.value + "\" is not " + c.takes;
  EXPECT_NE(r.output.find(reason), std::string::npos) << "wanted: " << reason << "\n" << r.output;
  EXPECT_EQ(r.output.find("--- exit status"), std::string::npos) << r.output;
}

TEST_F(Options, ValuesOutOfTheirRangeStopTheRunnerWithTheReason) {
  const Refused cases[] = {
      {"--noise", "many", "a number from 0 to 4095"},
      {"--noise", "5x", "a number from 0 to 4095"},
      {"--noise", "", "a number from 0 to 4095"},
      {"--noise", "4096", "a number from 0 to 4095"},
      {"--noise", "-1", "a number from 0 to 4095"},
      {"--seed", "-1", "a number from 0 to 4294967295"},
      {"--seed", "4294967296", "a number from 0 to 4294967295"},
      {"--seed", " 7", "a number from 0 to 4294967295"},
      {"--bpp", "16x", "one of 16|32"},
      {"--bpp", "24", "one of 16|32"},
      {"--panel", "tall", "one of factory|wide"},
      {"--timing", "fast", "one of exact|device"},
      {"--timing", "exact|device", "one of exact|device"},
      {"--faults", "missing=/dev/ts:", "a valid LIST"},
  };
  for (const Refused& c : cases) expect_refusal(run_with({c.name, c.value}), 2, c);
}

TEST_F(Options, ValuesInRangeRunTheProgram) {
  const Result r = run_with({"--bpp", "32", "--noise", "0x10", "--seed", "4294967295", "--panel", "wide", "--timing",
                             "device", "--faults", "short=/dev/ts:8;read=/dev/i2cdrv:5"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("--- exit status 0"), std::string::npos) << r.output;
}

// 120: the preload library's status for a machine it cannot build.
TEST_F(Options, VariablesOutOfTheirRangeStopTheProgramWithTheReason) {
  const Refused cases[] = {
      {"VBOARD_NOISE", " 5", "a number from 0 to 4095"},
      {"VBOARD_NOISE", "+5", "a number from 0 to 4095"},
      {"VBOARD_SEED", "-0", "a number from 0 to 4294967295"},
      {"VBOARD_KMALLOC_FAIL", "+1", "a number from 0 to 1000000"},
      {"VBOARD_PANELIO", "-0", "one of 0|1"},
      {"VBOARD_BPP", "+16", "one of 16|32"},
      {"VBOARD_PANEL", "tall", "one of factory|wide"},
      {"VBOARD_TIMING", "1", "one of exact|device"},
      {"VBOARD_FAULTS", "short=/dev/ts", "a valid LIST"},
  };
  for (const Refused& c : cases) expect_refusal(preload_with(c.name, c.value), 120, c);
}

// Whether text has word (as "read=", not the end of "thread=").
bool names(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    if (at == 0 || !std::isalpha(static_cast<unsigned char>(text[at - 1]))) return true;
  return false;
}

// One item of every kind the fault parser takes, written here by hand: the
// usage must show each kind by name.
TEST_F(Options, UsageNamesEveryFaultKind) {
  const char* items[] = {"missing=/dev/ts",         "ioctl=/dev/fb0:0x4602:2", "mmap=/dev/fb0",
                         "short=/dev/ts:8",         "shortwrite=/dev/panelio:0", "close=/dev/panelio",
                         "read=/dev/i2cdrv:5"};
  const Result usage = vboard({});
  EXPECT_EQ(usage.status, 2);
  for (const std::string item : items) {
    std::vector<vboard::Fault> faults;
    EXPECT_TRUE(vboard::parse_faults(item, &faults)) << item;
    const std::string kind = item.substr(0, item.find('=') + 1);
    EXPECT_TRUE(names(usage.output, kind)) << kind << " missing from\n" << usage.output;
  }
}

}  // namespace
