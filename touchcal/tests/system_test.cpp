// The real touchcal binary on the virtual board: the whole calibration as a
// user does it, and every way the run can end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exact.h"
#include "vboard/png.h"
#include "vboard/run.h"

namespace {

// Runs the built tool as its own process through vboard::run and judges it from outside: exit
// status, output, logged device operations and the files it leaves. A test first fills opts (pen
// script, faults, panel) and may plant a calibration file with store; touchcal then runs the tool,
// and matrices_sent or ops pick the driver traffic out of the log. SetUp gives a test an empty
// disk under its artifact directory, and some tests call it again for each of their cases. It
// renews only the paths, so other options last until they are overwritten.
class TouchcalRun : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized names contain slashes, as in Depths/Calibration, and would make nested
    // directories; the loop below turns them into underscores.
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char& c : name)
      if (c == '/') c = '_';
    // Kept after the run: the screenshots are the test's artifacts.
    opts.out = std::string(ARTIFACT_DIR) + "/" + name;
    // A file left by an earlier run would be taken for a stored calibration, so the whole
    // directory goes before anything is planted in it.
    std::system(("rm -rf '" + opts.out + "'").c_str());
    opts.sandbox = opts.out + "/disk";
  }

  vboard::RunResult touchcal(std::vector<std::string> args = {"c"}) {
    // The path takes the place of argv[0], so callers pass only what a user would type after the
    // name.
    args.insert(args.begin(), TOUCHCAL_PATH);
    return vboard::run(args, opts, 300);
  }

  std::string cali_path() const { return opts.sandbox + "/system/cali.dat"; }

  // Call it before touchcal. It also creates the system directory, so the tool finds it there and
  // runs no mkdir. The stream is a temporary and closes at the end of its statement, so the bytes
  // are in the file before the tool starts.
  void store(const std::string& bytes) {
    vboard::make_dirs(opts.sandbox + "/system");
    std::ofstream(cali_path(), std::ios::binary) << bytes;
  }
  // Gives an empty string when the file is not there or cannot be opened.
  std::string stored() const {
    std::ifstream in(cali_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  vboard::Options opts;
};

// The sizes are compared first, as the subtraction would wrap for a string shorter than tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The display point a matrix gives for a raw point, in exact arithmetic.
void apply(const vboard::TsMatrix& m, double rx, double ry, double* x, double* y) {
  *x = (m.An * rx + m.Bn * ry + m.Cn) / m.Divider;
  *y = (m.Dn * rx + m.En * ry + m.Fn) / m.Divider;
}

// The parameter is the screen's bits per pixel.
class Calibration : public TouchcalRun, public testing::WithParamInterface<int> {};

TEST_P(Calibration, PenOnTheCrossesGivesAMatrixThatFitsThePanel) {
  opts.bpp = GetParam();
  opts.panel = "wide";
  opts.noise = 4;
  opts.seed = 99;
  // 30 samples a press, above the 27 that are just enough.
  opts.pen = "cross:30,cross:30,cross:30";
  vboard::RunResult r = touchcal();
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 65);
  EXPECT_TRUE(ends_with(r.output, "Touch screen test Mode...\nFile Save OK!!!\n")) << r.output;

  // Stored, raw, calibrated with the old matrix, then the new one.
  std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
  // Asserted, because the indexes below rely on it.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Sampling_mode, 0);
  EXPECT_EQ(sent[1].Sampling_mode, 1);
  EXPECT_EQ(sent[2].Sampling_mode, 0);
  EXPECT_EQ(sent[3].Sampling_mode, 0);
  // A mode change sends the whole record, so the raw and the restored one repeat the coefficients
  // of the first.
  EXPECT_EQ(sent[1].An, sent[0].An);
  EXPECT_EQ(sent[2].Divider, sent[0].Divider);

  // A second panel of the same kind gives the raw point of each target independently of what the
  // run measured. One pixel of distance is allowed, as the matrix was built from noisy samples
  // averaged to integers.
  vboard::TouchPanel panel(vboard::TouchPanel::wide());
  for (const auto& t : kTargets) {
    double rx, ry, x, y;
    panel.true_raw(t[0], t[1], &rx, &ry);
    apply(sent[3], rx, ry, &x, &y);
    EXPECT_LE(std::hypot(x - t[0], y - t[1]), 1.0) << "target (" << t[0] << ", " << t[1] << ")";
  }

  // The file holds the three averages the run printed, and the new matrix is
  // the one through them.
  std::ifstream f(cali_path(), std::ios::binary);
  int32_t saved[6] = {};
  f.read(reinterpret_cast<char*>(saved), sizeof saved);
  // Six 32-bit values, x then y for each of the three targets, make 24 bytes.
  ASSERT_EQ(f.gcount(), 24);
  int measured[3][2];
  for (int k = 0; k < 3; ++k) {
    char line[96];
    std::snprintf(line, sizeof line, "\n\nAverage : x=%d, y=%d, Sampling_pos=%d\n", saved[2 * k], saved[2 * k + 1], k);
    EXPECT_NE(r.output.find(line), std::string::npos) << line;
    measured[k][0] = saved[2 * k];
    measured[k][1] = saved[2 * k + 1];
  }
  EXPECT_TRUE(TakesOnto(sent[3], measured));
  // Nothing was stored beforehand, so the directory had to be made. That brings one sync more than
  // a run that finds the directory in place.
  EXPECT_EQ(r.commands(), (std::vector<std::string>{"mkdir /mnt/hd/system", "sync", "sync"}));
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(exists(opts.out + "/target-" + std::to_string(k) + ".png"));

  // Left as the last pen up cleared it: one colour, no cross.
  vboard::Image screen;
  ASSERT_TRUE(vboard::read_png(opts.out + "/screen.png", &screen));
  size_t other = 0;
  for (uint32_t y = 0; y < screen.height; ++y)
    for (uint32_t x = 0; x < screen.width; ++x) other += screen.at(int(x), int(y)) != screen.at(0, 0);
  EXPECT_EQ(other, 0u);
  // An all-zero screen would pass the one-colour count as well; this rules it out.
  EXPECT_NE(screen.at(0, 0), 0u);
}

// The generated suffix must be letters, digits or underscores for gtest; here it becomes 16bpp or
// 32bpp.
INSTANTIATE_TEST_SUITE_P(Depths, Calibration, testing::Values(16, 32),
                         [](const testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "bpp"; });

TEST_F(TouchcalRun, NoArgumentPrintsUsage) {
  vboard::RunResult r = vboard::run({TOUCHCAL_PATH}, opts);
  // The -1 of touchcal_main as the parent process sees it: an exit status keeps only the low eight
  // bits.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.output,
            "usage: touchcal -option \n  -option \n   c : touch screen calibration mode\n"
            "   t : calibration data loading & Test mode\n");
  EXPECT_TRUE(vboard::ops(r.log).empty());
}

TEST_F(TouchcalRun, ShortPressIsRejectedAndTheTargetStays) {
  // The 26 samples bring buff_count to 2, the 27 of the other presses to 3, which is enough.
  opts.pen = "cross:26,cross:27,cross:27,cross:27";
  vboard::RunResult r = touchcal({"x"});  // any argument calibrates
  EXPECT_EQ(r.status, 65);
  size_t rejected = r.output.find("\n\nGet More Sample data..!! \n");
  ASSERT_NE(rejected, std::string::npos);
  // The words searched for start at rejected + 2, after two line breaks. Starting at + 3 skips
  // that one, so only a second message could match.
  EXPECT_EQ(r.output.find("Get More Sample data", rejected + 3), std::string::npos) << "only the short press";
  EXPECT_LT(rejected, r.output.find("Average : "));
  EXPECT_NE(r.output.find("\t\t Touch_Sample_Q : buff_count = 2 \n"), std::string::npos);
  // The second press went to the first target again.
  EXPECT_NE(r.output.find("Sampling_pos=0\n", rejected), std::string::npos);
}

TEST_F(TouchcalRun, FramebufferFailuresEndWithTheirOwnStatus) {
  struct Case {
    const char* faults;
    int status;
    const char* message;
  };
  // One fault for each step of getting the screen: opening it, its fixed information, its variable
  // information and the mapping. Each has its own status, 1 to 4.
  const Case cases[] = {
      {"missing=/dev/fb0", 1, "Error: cannot open framebuffer.\n"},
      {"ioctl=/dev/fb0:0x4602", 2, "Error reading fixed information.\n"},
      {"ioctl=/dev/fb0:0x4600", 3, "Error reading variable information.\n"},
      {"mmap=/dev/fb0", 4, "Error: failed to map framebuffer device to memory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    opts.faults = c.faults;
    vboard::RunResult r = touchcal();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(ends_with(r.output, c.message)) << r.output;
    // With no screen to draw on, the touch driver is not even opened.
    EXPECT_EQ(vboard::ops(r.log, "/dev/ts"), std::vector<vboard::NodeOp>{});
  }
}

TEST_F(TouchcalRun, MissingFileSendsTheBuiltInSamples) {
  opts.pen = "cross:27,cross:27,cross:27";
  vboard::RunResult r = touchcal();
  EXPECT_NE(r.output.find("\n\nCalibration data file open Fail..!! Default screen sample set..!!\n\n"),
            std::string::npos);
  std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(TakesOnto(sent[0], kBuiltIn));
  // Those samples are where the factory panel puts the targets.
  vboard::TouchPanel panel;
  for (int k = 0; k < 3; ++k) {
    double rx, ry;
    panel.true_raw(kTargets[k][0], kTargets[k][1], &rx, &ry);
    EXPECT_NEAR(rx, kBuiltIn[k][0], 1e-6);
    EXPECT_NEAR(ry, kBuiltIn[k][1], 1e-6);
  }
}

TEST_F(TouchcalRun, StoredFileIsTheCalibrationInUse) {
  store(SampleBytes(kStored));
  opts.pen = "cross:27,cross:27,cross:27";
  vboard::RunResult r = touchcal();
  std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
  ASSERT_EQ(sent.size(), 4u);
  // The very first record already carries the stored samples, so the file is read before the
  // driver gets a matrix.
  EXPECT_TRUE(TakesOnto(sent[0], kStored));
  EXPECT_EQ(sent[1].Sampling_mode, 1);
  EXPECT_EQ(r.commands(), std::vector<std::string>{"sync"}) << "the directory exists: no mkdir";
}

TEST_F(TouchcalRun, SaveFailureIsReportedAndTheOldFileKept) {
  // A directory where the file should be: nothing can replace it.
  vboard::make_dirs(cali_path() + "/blocker");
  opts.pen = "cross:27,cross:27,cross:27";
  vboard::RunResult r = touchcal();
  // A failed save does not change the exit status; the last line of output is what tells it from a
  // good one.
  EXPECT_EQ(r.status, 65);
  EXPECT_TRUE(ends_with(r.output, "Touch screen test Mode...\nFile Save Error!!!\n")) << r.output;
  EXPECT_TRUE(exists(cali_path() + "/blocker"));
  EXPECT_EQ(vboard::matrices_sent(r.log).size(), 4u) << "the driver still gets the new matrix";
}

TEST_F(TouchcalRun, LinkAtTheOldTemporaryNameIsNotFollowed) {
  // The save once wrote through this fixed name: a link planted there made
  // the tool overwrite any file, then moved the link over the calibration.
  store(SampleBytes(kStored));
  const std::string victim = opts.out + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (opts.sandbox + "/system/cali.dat.tmp").c_str()), 0);
  opts.pen = "cross:27,cross:27,cross:27";
  vboard::RunResult r = touchcal();
  EXPECT_EQ(r.status, 65);
  EXPECT_TRUE(ends_with(r.output, "File Save OK!!!\n")) << r.output;
  std::ifstream v(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), std::istreambuf_iterator<char>()), "precious");
  struct stat st {};
  // lstat and not stat, which would follow a link and report the file behind it as regular.
  ASSERT_EQ(lstat(cali_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(stored().size(), 24u);
  // Differs from the planted samples, so the new calibration did land in the file.
  EXPECT_NE(stored(), SampleBytes(kStored));
  ASSERT_EQ(lstat((opts.sandbox + "/system/cali.dat.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "someone else's name is left alone";
}

// Stopped halfway, the tool hands the driver back the calibration it had, in
// calibrated reporting, and ends as the drawing test does.
TEST_F(TouchcalRun, StoppedCalibrationPutsTheDriverBack) {
  struct Case {
    const char* name;
    bool stored;
    const char* pen;
  };
  // In the last case the third target gets only 5 samples, far fewer than the 27 needed: two
  // targets are measured when the signal comes, and still nothing may be saved.
  const Case cases[] = {
      {"SIGTERM after a press, stored file", true, "cross:27,signal:15"},
      {"SIGINT after a press, stored file", true, "cross:27,signal:2"},
      {"SIGINT after a press, built-in samples", false, "cross:27,signal:2"},
      {"SIGTERM before any press", true, "signal:15"},
      {"SIGINT during the last target", false, "cross:27,cross:30,point:240:257:5,signal:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk for each case; a file stored by the case before would otherwise be loaded where
    // the built-in samples are expected.
    SetUp();
    if (c.stored) store(SampleBytes(kStored));
    opts.pen = c.pen;
    vboard::RunResult r = touchcal();
    ASSERT_TRUE(r.exited) << "ended by the signal itself";
    EXPECT_EQ(r.status, 65);
    std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
    // Start-up, raw mode and the old calibration put back. A completed run would send a fourth
    // record with the new matrix.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].Sampling_mode, 1);
    EXPECT_EQ(sent[2].Sampling_mode, 0);
    EXPECT_TRUE(TakesOnto(sent[2], c.stored ? kStored : kBuiltIn));
    EXPECT_EQ(r.output.find("File Save"), std::string::npos) << r.output;
    if (c.stored) {
      EXPECT_EQ(stored(), SampleBytes(kStored));
    } else {
      EXPECT_FALSE(exists(cali_path()));
    }
    // The framebuffer and the driver are closed by the tool, not by its end.
    const std::vector<vboard::NodeOp> ops = vboard::ops(r.log);
    EXPECT_NE(std::find(ops.begin(), ops.end(), vboard::op::close("/dev/fb0")), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), vboard::op::close("/dev/ts")), ops.end());
  }
}

// Three presses on one spot give no matrix: neither the driver nor the file
// gets it, and the procedure starts over at the first target.
TEST_F(TouchcalRun, PressesOnOneSpotStartAgain) {
  const std::string restart = "Calibration points on one line..!! Start again from the first target..!!\n";
  struct Case {
    const char* name;
    const char* pen;
    bool completes;
  };
  const Case cases[] = {
      {"then stopped", "point:200:100:27,point:200:100:27,point:200:100:27,signal:15", false},
      {"then calibrated", "point:200:100:27,point:200:100:27,point:200:100:27,cross:27,cross:27,cross:27", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the calibration that the case before may have saved, so each one starts from kStored.
    SetUp();
    store(SampleBytes(kStored));
    opts.pen = c.pen;
    vboard::RunResult r = touchcal();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 65);
    const size_t at = r.output.find("\n" + restart);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(restart, at + restart.size()), std::string::npos) << "told once";
    std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
    // Three equal points give a divider of 0, as any three on one line do, and the mapping divides
    // by it; no such record may reach the driver.
    for (const vboard::TsMatrix& m : sent) EXPECT_NE(m.Divider, 0);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_TRUE(TakesOnto(sent[2], kStored)) << "the driver keeps the stored calibration";
    if (c.completes) {
      EXPECT_NE(r.output.find("Sampling_pos=0\n", at), std::string::npos) << "the first target again";
      EXPECT_EQ(sent.size(), 4u);
      EXPECT_TRUE(ends_with(r.output, "Touch screen test Mode...\nFile Save OK!!!\n")) << r.output;
      EXPECT_NE(stored(), SampleBytes(kStored));
    } else {
      // Starting over sends nothing by itself: start-up, raw mode and the restore on the signal
      // still make three.
      EXPECT_EQ(sent.size(), 3u);
      EXPECT_EQ(stored(), SampleBytes(kStored)) << "byte for byte";
    }
  }
}

TEST_F(TouchcalRun, MissingTouchDeviceEndsTheRun) {
  opts.faults = "missing=/dev/ts";
  vboard::RunResult r = touchcal();
  ASSERT_TRUE(r.exited);
  // Follows on from the statuses 1 to 4 of the framebuffer failures, so the two devices can be
  // told apart.
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.output.find("touch device open error\n"), std::string::npos);
}

TEST_F(TouchcalRun, DrawingTestRunsUntilTerminated) {
  // The factory panel and the built-in samples agree, so pen positions
  // come back as the display points pressed, give or take the rounding.
  opts.pen = "point:100:50:3,point:470:262:1,signal:15";
  vboard::RunResult r = touchcal({"t"});
  ASSERT_TRUE(r.exited) << "SIGTERM must end the run normally";
  EXPECT_EQ(r.status, 65);
  int x = -1, y = -1;
  size_t down = r.output.find("Touch_MsgHandler : event = TS_EVENT_PEN_DOWN, x=");
  ASSERT_NE(down, std::string::npos) << r.output;
  // This is the first down line in the output, so it belongs to the press at (100, 50). Both
  // numbers must be read, or x and y would keep their -1.
  ASSERT_EQ(std::sscanf(r.output.c_str() + down, "Touch_MsgHandler : event = TS_EVENT_PEN_DOWN, x=%d, y=%d", &x, &y),
            2);
  EXPECT_NEAR(x, 100, 1);
  EXPECT_NEAR(y, 50, 1);
  EXPECT_NE(r.output.find("TS_EVENT_PEN_MOVE"), std::string::npos);
  EXPECT_NE(r.output.find("TS_EVENT_PEN_UP"), std::string::npos);
  std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
  ASSERT_EQ(sent.size(), 1u) << "the driver stays in calibrated reporting";
  EXPECT_EQ(sent[0].Sampling_mode, 0);
}

}  // namespace
