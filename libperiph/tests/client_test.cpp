// The C application as a real program on the board: a fresh process, the
// library loaded by the dynamic linker, the real panelio module behind
// /dev/panelio, and outputs an earlier process had already switched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vboard/run.h"

namespace {

TEST(CClient, DrivesTheOutputsFromAFreshProcess) {
  vboard::Options o;
  o.out = std::string(ARTIFACT_DIR) + "/libperiph/c_client";
  vboard::make_dirs(o.out);
  o.panelio_init = "0x22";  // LED 1 on, by someone else
  vboard::RunResult r = vboard::run({C_CLIENT_PATH, "board"}, o);
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "0 failure(s)\n");

  std::vector<vboard::NodeOp> writes;
  for (const vboard::NodeOp& o : vboard::ops(r.log, "/dev/panelio"))
    if (o.op == vboard::Op::kWrite) writes.push_back(o);
  EXPECT_EQ(writes, (std::vector<vboard::NodeOp>{vboard::op::write("/dev/panelio", 1, 1, {0x55}),
                                                 vboard::op::write("/dev/panelio", 1, 1, {0x88})}));
  EXPECT_EQ(r.commands(), std::vector<std::string>{}) << "no power command ran";
  std::vector<std::string> outputs = vboard::read_lines(o.out + "/outputs.txt");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], "led0=1 led1=1 led2=1 hostpower=1") << "LED 1 kept its level; the mirror never knew it";
}

}  // namespace
