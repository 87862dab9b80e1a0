// The keys and command bytes of the tables the real-kernel run also reads,
// on the kernel model: the tables must describe this board, and both modules
// must treat every row as they do on the real kernel.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvokbd_board.h"
#include "panelio_board.h"

namespace {

// The rows of a table: '#' lines and blank lines are not rows.
std::vector<std::vector<std::string>> rows(const std::string& name) {
  std::ifstream in(std::string(ORVO_TABLES) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    out.push_back(row);
  }
  return out;
}

unsigned number(const std::string& s) { return static_cast<unsigned>(std::stoul(s, nullptr, 0)); }

using orvokbd_test::Ev;
using orvokbd_test::Evs;
using orvokbd_test::kSyn;
using panelio_test::Rec;
using panelio_test::Recs;

// A fresh board per row, with both modules loaded, panelio open and a
// reader on the input device.
struct Rig {
  Rig() {
    EXPECT_EQ(k.load(vk_module_panelio()), 0);
    EXPECT_EQ(k.load(vk_module_orvokbd()), 0);
    handle = k.chrdevs().open(panelio_test::kMajor, 0, O_RDWR | O_NONBLOCK);
    reader = k.input().open(orvokbd_test::kDevice);
    EXPECT_GT(handle, 0);
    EXPECT_GT(reader, 0);
  }
  ~Rig() {
    k.input().close(reader);
    k.chrdevs().release(handle);
    EXPECT_EQ(k.unload(vk_module_orvokbd()), 0);
    EXPECT_EQ(k.unload(vk_module_panelio()), 0);
    for (const std::string& v : k.violations()) ADD_FAILURE() << "kernel: " << v;
    for (const std::string& f : soc.faults()) ADD_FAILURE() << "bus: " << f;
    EXPECT_EQ(k.memory().live(), 0u);
  }

  Recs records() {
    uint8_t buf[64 * panelio_test::kRecordBytes];
    ssize_t n = k.chrdevs().read(handle, buf, 64);
    EXPECT_GE(n, 0);
    return n > 0 ? panelio_test::parse(buf, static_cast<size_t>(n)) : Recs{};
  }

  Evs events() {
    Evs out;
    for (const vkernel::InputEvent& e : k.input().read(reader)) out.push_back({e.type, e.code, e.value});
    return out;
  }

  // Outputs as the board shows them: LED 0-2 lit, host power on.
  std::vector<bool> outputs() const { return {soc.led(0), soc.led(1), soc.led(2), soc.host_power()}; }

  void command(unsigned cmd) {
    const uint8_t byte = static_cast<uint8_t>(cmd);
    EXPECT_EQ(k.chrdevs().write(handle, &byte, 1), 1);
  }

  vboard::Soc soc;
  vkernel::Standalone box{&soc};
  vkernel::Kernel& k = box.kernel;
  int handle = 0, reader = 0;
};

// Held through four of panelio's scans and two of orvokbd's, then let go.
TEST(BoardTable, EveryKeyAsBothModulesReportIt) {
  const auto keys = rows("keys.txt");
  ASSERT_EQ(keys.size(), 8u);
  for (const auto& row : keys) {
    SCOPED_TRACE(row[0]);
    ASSERT_EQ(row.size(), 6u);
    const uint32_t pins = row[1] == "sys" ? vboard::reg::kSysPinState : vboard::reg::kGpio2PinState;
    const uint8_t line = static_cast<uint8_t>(number(row[2]));
    const unsigned record = number(row[3]), input = number(row[4]);
    const bool modifier = row[5] == "1";
    Rig rig;

    // The key word bit is the line, on the block the table names.
    rig.soc.press(line);
    EXPECT_EQ(rig.soc.peek(pins) & line, 0u);
    rig.k.time().advance(40);
    rig.soc.release(line);
    rig.k.time().advance(20);

    Recs want_records = {{1, record}};
    if (!modifier) want_records.insert(want_records.end(), 3, Rec{2, record});
    want_records.push_back({3, record});
    EXPECT_EQ(rig.records(), want_records);
    using orvokbd_test::press;
    using orvokbd_test::release;
    EXPECT_EQ(rig.events(), (Evs{press(input), kSyn, release(input), press(input), kSyn, release(input), kSyn}));
  }
}

// Each command from all outputs off and from all on: selected outputs take
// their value, the others keep theirs.
TEST(BoardTable, EveryCommandSwitchesWhatItSelects) {
  const auto commands = rows("commands.txt");
  ASSERT_FALSE(commands.empty());
  for (const auto& row : commands) {
    ASSERT_EQ(row.size(), 5u);
    for (bool before : {false, true}) {
      SCOPED_TRACE(row[0] + (before ? " from all on" : " from all off"));
      Rig rig;
      rig.command(before ? 0xFF : 0xF0);
      ASSERT_EQ(rig.outputs(), std::vector<bool>(4, before));
      rig.command(number(row[0]));
      std::vector<bool> want;
      for (size_t i = 1; i < 5; ++i) want.push_back(row[i] == "-" ? before : row[i] == "1");
      EXPECT_EQ(rig.outputs(), want);
    }
  }
}

}  // namespace
