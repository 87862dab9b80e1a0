// The tool's functions on a board inside the test program: /dev/ts is the
// touch driver model and /mnt/hd a sandbox directory, so what reaches the
// driver and the disk can be read back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exact.h"
#include "fixture.h"
#include "vboard/machine.h"
#include "vboard/touch_panel.h"
#include "vboard/ts.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInk16 = 0x0000;
constexpr uint32_t kClear16 = 0x07E0;

// Another good set the tests calibrate to.
constexpr int kFresh[3][2] = {{300, 250}, {3800, 900}, {2000, 3700}};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class OnBoard : public TouchcalTest {
 protected:
  OnBoard() {
    char tmpl[] = "/tmp/touchcal-board-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
    machine_.nodes.set_sandbox(root_ + "/disk");
    NewDriver();
  }
  ~OnBoard() override {
    ts_drv_close();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ResetDisk();
  }

  // A new boot for the next row of a table: driver, tool state and disk.
  void Fresh() {
    NewDriver();
    ResetTouchcalState();
    ResetDisk();
    machine_.log.clear();
  }

  // A driver that has seen nothing yet, as after a boot.
  void NewDriver() {
    ts_drv_close();
    ts_ = std::make_shared<vboard::TouchDriver>(panel_);
    machine_.nodes.add("/dev/ts", ts_->node());
  }
  void ResetDisk() {
    fs::remove_all(SystemDir());
    fs::create_directories(SystemDir());
  }

  std::string SystemDir() const { return root_ + "/disk/system"; }
  std::string CaliPath() const { return SystemDir() + "/cali.dat"; }
  const std::vector<vboard::TsMatrix>& Sent() const { return ts_->matrices(); }

  std::string root_;
  vboard::TouchPanel panel_;
  std::shared_ptr<vboard::TouchDriver> ts_;
  vboard::Machine machine_;
  vboard::Install install_{machine_};
};

// ---------------------------------------------------------------------------
// Loading the stored calibration.

using StoredCalibration = OnBoard;

TEST_F(StoredCalibration, FileWithoutAUsableMatrixFaresLikeAMissingOne) {
  const std::string missing_msg = "\n\nCalibration data file open Fail..!! Default screen sample set..!!\n\n";
  const std::string unusable_msg = "\n\nCalibration data file unusable..!! Default screen sample set..!!\n\n";
  const int kCutUsable[3][2] = {{100, 200}, {3000, 700}, {1500, 0}};
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string printed;
    const int (&used)[3][2];
  };
  const Case cases[] = {
      {"missing", std::nullopt, missing_msg, kBuiltIn},
      {"empty", std::string(), unusable_msg, kBuiltIn},
      {"one sample", SampleBytes(kStored).substr(0, 8), unusable_msg, kBuiltIn},
      {"zeros", std::string(24, '\0'), unusable_msg, kBuiltIn},
      {"one spot", SampleBytes({{700, 700}, {700, 700}, {700, 700}}), unusable_msg, kBuiltIn},
      {"one line", SampleBytes({{100, 100}, {200, 200}, {300, 300}}), unusable_msg, kBuiltIn},
      // Cut short but still a triangle: what it holds is used, the rest is 0.
      {"cut, still usable", SampleBytes(kStored).substr(0, 20), "", kCutUsable},
      {"whole", SampleBytes(kStored), "", kStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.file) WriteFile(CaliPath(), *c.file);

    int result = -2;
    EXPECT_EQ(Printed([&] { result = ts_drv_open(); }), c.printed);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_TRUE(TakesOnto(Sent()[0], c.used));
    EXPECT_EQ(Sent()[0].Sampling_mode, 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(ScreenSample[k].x, c.used[k][0]) << "sample " << k;
      EXPECT_EQ(ScreenSample[k].y, c.used[k][1]) << "sample " << k;
    }
    // Loading never writes.
    EXPECT_EQ(ReadFile(CaliPath()), c.file);
  }
}

// ---------------------------------------------------------------------------
// The procedure meeting three presses that span no triangle.

class Procedure : public OnBoard {
 protected:
  // One press of 27 samples at a raw point; what the pen-up printed and the
  // handler's result for it.
  static std::string Press(int x, int y, int* result) {
    Printed([&] {
      for (int i = 0; i < 27; ++i) {
        TS_DRV_PARAM msg = {i == 0 ? TS_EVENT_PEN_DOWN : TS_EVENT_PEN_MOVE, static_cast<uint32_t>(x),
                            static_cast<uint32_t>(y), 0};
        Touch_MsgHandler(&msg);
      }
    });
    TS_DRV_PARAM up = {TS_EVENT_PEN_UP, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0};
    return Printed([&] { *result = Touch_MsgHandler(&up); });
  }

  // The calibration as the tool's start-up leaves it: stored calibration
  // sent, driver in raw reporting, target 0 waiting.
  void Start() {
    Printed([] { ts_drv_open(); });
    g_ts_mode = 1;
    Sampling_pos = 0;
    Clear_Sample_Q();
    ts_drv_set_mode(1);
  }
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Procedure, PressesSpanningNoTriangleStartAgainAndKeepTheCalibration) {
  const std::string restart = "Calibration points on one line..!! Start again from the first target..!!\n";
  struct Case {
    const char* name;
    int presses[3][2];
  };
  const Case cases[] = {
      {"one spot", {{500, 600}, {500, 600}, {500, 600}}},
      {"one line", {{100, 100}, {200, 200}, {300, 300}}},
      {"one line, out of order", {{963, 933}, {61, 113}, {512, 523}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    FakeFb fb(480, 272, 16);
    const std::string stored = SampleBytes(kStored);
    WriteFile(CaliPath(), stored);
    Start();
    const size_t commands_before = vboard::commands(machine_.log).size();

    int result = -2;
    Press(c.presses[0][0], c.presses[0][1], &result);
    Press(c.presses[1][0], c.presses[1][1], &result);
    const std::string printed = Press(c.presses[2][0], c.presses[2][1], &result);

    EXPECT_EQ(result, 0) << "the run goes on";
    // One line, the last the pen-up printed.
    EXPECT_TRUE(EndsWith(printed, "\n" + restart)) << printed;
    EXPECT_EQ(printed.find("Touch screen test Mode"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("File Save"), std::string::npos) << printed;
    EXPECT_EQ(g_ts_mode, 1);
    EXPECT_EQ(Sampling_pos, 0);
    EXPECT_EQ(buff_count, 0);
    EXPECT_EQ(fb.At(15, 15), kInk16) << "the first target again";
    EXPECT_EQ(fb.At(240, 257), kClear16);

    // Nothing reached the driver or the disk: it still has the stored
    // calibration, in raw reporting for the next round.
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_TRUE(TakesOnto(Sent().back(), kStored));
    EXPECT_EQ(Sent().back().Sampling_mode, 1);
    EXPECT_EQ(ReadFile(CaliPath()), stored);
    EXPECT_EQ(vboard::commands(machine_.log).size(), commands_before) << "no sync";

    // The next round with good presses ends the run as always.
    Press(kFresh[0][0], kFresh[0][1], &result);
    Press(kFresh[1][0], kFresh[1][1], &result);
    const std::string last = Press(kFresh[2][0], kFresh[2][1], &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(EndsWith(last, "Touch screen test Mode...\nFile Save OK!!!\n")) << last;
    ASSERT_EQ(Sent().size(), 4u);
    EXPECT_TRUE(TakesOnto(Sent()[2], kStored));
    EXPECT_EQ(Sent()[2].Sampling_mode, 0);
    EXPECT_TRUE(TakesOnto(Sent()[3], kFresh));
    EXPECT_EQ(Sent()[3].Sampling_mode, 0);
    EXPECT_EQ(ReadFile(CaliPath()), SampleBytes(kFresh));
  }
}

// A caller that hands over unusable samples directly gets them refused.
TEST_F(Procedure, UnusableSamplesAreNeitherSentNorSaved) {
  FakeFb fb(480, 272, 16);
  const std::string stored = SampleBytes(kStored);
  WriteFile(CaliPath(), stored);
  Start();
  const POINT spot[3] = {{500, 600}, {500, 600}, {500, 600}};
  int result = 0;
  EXPECT_EQ(Printed([&] { result = ts_drv_set_cali_data(spot); }), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(ReadFile(CaliPath()), stored);
  EXPECT_EQ(ScreenSample[0].x, kStored[0][0]) << "the calibration in use stays";
  EXPECT_EQ(sMatrix.Divider, Sent().back().Divider);
}

// ---------------------------------------------------------------------------
// The atomic save and its temporary file.

class Save : public OnBoard {
 protected:
  void SetUp() override {
    OnBoard::SetUp();
    victim_ = root_ + "/victim";
    memcpy(ScreenSample, kFresh, sizeof ScreenSample);
  }

  // The names a save of this process would try first. Guessable by anyone
  // who knows the process id, which is why none of them may be followed.
  static std::string Predictable(int attempt) {
    return "cali.dat." + std::to_string(getpid()) + "." + std::to_string(attempt);
  }

  // Everything in the directory, names only.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(SystemDir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string victim_;
};

TEST_F(Save, PlantedNamesAreNeverFollowedNorReused) {
  const std::string stored = SampleBytes(kStored);
  const std::string victim_bytes = "a file the tool must never write";
  struct Case {
    const char* name;
    std::vector<std::string> links;
    bool saved;
  };
  std::vector<std::string> first_three = {Predictable(0), Predictable(1), Predictable(2)};
  // Far more names than a save may try before it gives up.
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) all.push_back(Predictable(i));
  const Case cases[] = {
      {"none", {}, true},
      {"the old fixed name", {"cali.dat.tmp"}, true},
      {"the first names of this process", first_three, true},
      {"every name it would try", all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDisk();
    WriteFile(CaliPath(), stored);
    ASSERT_EQ(chmod(CaliPath().c_str(), 0640), 0);
    WriteFile(victim_, victim_bytes);
    for (const std::string& link : c.links) fs::create_symlink(victim_, SystemDir() + "/" + link);
    const size_t commands_before = vboard::commands(machine_.log).size();

    int result = -1;
    const std::string printed = Printed([&] { result = cali_data_write(); });

    EXPECT_EQ(printed, c.saved ? "File Save OK!!!\n" : "File Save Error!!!\n");
    EXPECT_EQ(result, c.saved ? 1 : 0);
    EXPECT_EQ(ReadFile(victim_), victim_bytes);
    EXPECT_EQ(ReadFile(CaliPath()), c.saved ? SampleBytes(kFresh) : stored);
    struct stat st {};
    ASSERT_EQ(lstat(CaliPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The planted links are left as they were, and no temporary is left.
    std::vector<std::string> want = c.links;
    want.push_back("cali.dat");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Listing(), want);
    for (const std::string& link : c.links) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(SystemDir() + "/" + link, ec), victim_) << link;
    }
    // The data is on disk before the save reports success.
    EXPECT_EQ(vboard::commands(machine_.log).size() - commands_before, c.saved ? 1u : 0u);
  }
}

TEST_F(Save, NewFileKeepsTheStoredPermissions) {
  const mode_t mask = umask(022);
  umask(mask);
  struct Case {
    const char* name;
    std::optional<mode_t> stored;
    mode_t want;
  };
  const Case cases[] = {
      {"owner only", 0600, 0600},
      {"group readable", 0640, 0640},
      {"world writable", 0666, 0666},
      // What a new file has always got.
      {"no file yet", std::nullopt, 0666 & ~mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDisk();
    if (c.stored) {
      WriteFile(CaliPath(), SampleBytes(kStored));
      ASSERT_EQ(chmod(CaliPath().c_str(), *c.stored), 0);
    }
    EXPECT_EQ(Printed([] { cali_data_write(); }), "File Save OK!!!\n");
    struct stat st {};
    ASSERT_EQ(stat(CaliPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(ReadFile(CaliPath()), SampleBytes(kFresh));
  }
}

}  // namespace
