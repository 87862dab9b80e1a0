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

  std::vector<std::string> writes;
  for (const std::string& line : r.trace)
    if (line.rfind("/dev/panelio write", 0) == 0) writes.push_back(line);
  EXPECT_EQ(writes, (std::vector<std::string>{"/dev/panelio write 1 [55] = 1", "/dev/panelio write 1 [88] = 1"}));
  EXPECT_EQ(r.commands, std::vector<std::string>{}) << "no power command ran";
  std::vector<std::string> outputs = vboard::read_lines(o.out + "/outputs.txt");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], "led0=1 led1=1 led2=1 hostpower=1") << "LED 1 kept its level; the mirror never knew it";
}

}  // namespace
