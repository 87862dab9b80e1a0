// hostpoweron and hostpoweroff as the shell runs them, on a board whose
// /dev/panelio is the real module.
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vboard/run.h"

namespace {

// One run of a tool. The fields up to kmalloc_fail, plus faults, set up the board and the command
// line; status and after are what the run must leave behind. faults comes last with a default, so
// only the cases that inject a fault need to name it.
struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* before;  // commands an earlier process gave the module
  bool panelio;        // module loaded
  unsigned kmalloc_fail;
  int status;
  vboard::Outputs after;
  const char* faults = "";  // see vboard::Faults::parse
};

// Makes gtest show a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostPower : public testing::TestWithParam<Case> {};

TEST_P(HostPower, SwitchesTheLineAndReportsByStatus) {
  const Case& c = GetParam();
  vboard::Options o;
  // Each case gets its own output directory, named after the case. The same name becomes the gtest
  // suffix, so it must be unique and hold only letters, digits and underscores.
  o.out = std::string(ARTIFACT_DIR) + "/hostpower/" + c.name;
  o.panelio = c.panelio;
  o.panelio_init = c.before;
  o.kmalloc_fail = c.kmalloc_fail;
  o.faults = c.faults;
  std::vector<std::string> argv = {c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  vboard::RunResult r = vboard::run(argv, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.output, "") << "the tools print nothing";
  std::vector<std::string> outputs = vboard::read_lines(o.out + "/outputs.txt");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], vboard::format(c.after));

  // Status 64 means the open failed, so no write may appear in the log. A failing close gives 255,
  // and there the write must still be present.
  bool wrote = false;
  for (const vboard::NodeOp& op : vboard::ops(r.log, "/dev/panelio")) wrote |= op.op == vboard::Op::kWrite;
  EXPECT_EQ(wrote, c.status != 64) << "a byte is written only when the device opened";
}

// The three inner flags are the LEDs and the last is host power. The tools may change only the
// last: LEDs lit by 0x77 stay lit after hostpoweron, giving kAllOn.
constexpr vboard::Outputs kAllOff = {{false, false, false}, false};
constexpr vboard::Outputs kPowerOnly = {{false, false, false}, true};
constexpr vboard::Outputs kLedsOn = {{true, true, true}, false};
constexpr vboard::Outputs kAllOn = {{true, true, true}, true};

INSTANTIATE_TEST_SUITE_P(
    Tools, HostPower,
    testing::Values(Case{"on", HOSTPOWERON_PATH, {}, "", true, 0, 0, kPowerOnly},
                    Case{"on_again_stays_on", HOSTPOWERON_PATH, {}, "0x88", true, 0, 0, kPowerOnly},
                    Case{"off", HOSTPOWEROFF_PATH, {}, "0x88", true, 0, 0, kAllOff},
                    Case{"leds_untouched_on", HOSTPOWERON_PATH, {}, "0x77", true, 0, 0, kAllOn},
                    Case{"leds_untouched_off", HOSTPOWEROFF_PATH, {}, "0xff", true, 0, 0, kLedsOn},
                    Case{"arguments_ignored", HOSTPOWERON_PATH, {"off", "--help"}, "", true, 0, 0, kPowerOnly},
                    Case{"module_not_loaded", HOSTPOWERON_PATH, {}, "", false, 0, 64, kAllOff},
                    Case{"no_memory_for_the_open", HOSTPOWERON_PATH, {}, "", true, 1, 64, kAllOff},
                    // The command was applied; only the close reports -1.
                    Case{"close_fails", HOSTPOWERON_PATH, {}, "", true, 0, 255, kPowerOnly, "close=/dev/panelio"},
                    Case{"close_fails_off", HOSTPOWEROFF_PATH, {}, "0x88", true, 0, 255, kAllOff,
                         "close=/dev/panelio"}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Pins the order of calls, which the cases above do not check. The log is read without a node
// filter because the sync is recorded under "(disk)", not under the device.
TEST(HostPowerTrace, OneByteThenSyncThenClose) {
  vboard::Options o;
  o.out = std::string(ARTIFACT_DIR) + "/hostpower/trace";
  vboard::RunResult r = vboard::run({HOSTPOWEROFF_PATH}, o);
  const std::vector<vboard::NodeOp> ops = vboard::ops(r.log);
  // Must stay an ASSERT, since the lines below index four entries.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].node, "/dev/panelio");
  EXPECT_EQ(ops[0].op, vboard::Op::kOpen);
  EXPECT_GE(ops[0].result, 0);
  EXPECT_EQ(ops[1], vboard::op::write("/dev/panelio", 1, 1, {0x80}));
  EXPECT_EQ(ops[2], (vboard::NodeOp{"(disk)", vboard::Op::kSync, 0, 0, {}, 0}));
  EXPECT_EQ(ops[3], vboard::op::close("/dev/panelio"));
}

}  // namespace
