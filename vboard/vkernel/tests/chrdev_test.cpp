// Modules linked into the program, the character-device table, and the user
// side of a device as the board's nodes drive it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "linux/errno.h"
#include "linux/fs.h"
#include "vkernel/kernel.h"

VK_DECLARE_MODULE(vktest)
VK_DECLARE_MODULE(vktest2)

extern "C" int vktest_fail_init;
// Globals of the linked test module, which outlive a single test; SetUp therefore resets them.
extern "C" int vktest_opens;
extern "C" int vktest_ticks;

namespace vkernel {
namespace {

constexpr unsigned kMajor = 240;

// Gives each test a fresh kernel and fails any test that leaves a misuse on record, so a test body
// need not check for that itself.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vktest_fail_init = 0;
    vktest_opens = 0;
    vktest_ticks = 0;
  }
  // The message is built only when the check fails, so [0] is not evaluated on an empty list.
  void TearDown() override { EXPECT_TRUE(k.violations().empty()) << k.violations()[0]; }
  Standalone box_;
  // Bound to box_, which must therefore be declared first.
  Kernel& k = box_.kernel;
};

TEST_F(ModuleTest, LoadRunsInitAndUnloadRunsExit) {
  const ModuleRef m = vk_module_vktest();
  EXPECT_STREQ(m.license, "GPL");
  EXPECT_STREQ(m.description, "kernel model test module");
  ASSERT_EQ(k.load(m), 0);
  EXPECT_TRUE(k.loaded(m));
  // A second load is refused before init runs again, so the log below holds a single line.
  EXPECT_EQ(k.load(m), -EEXIST);
  EXPECT_EQ(k.chrdevs().name(kMajor), "vktest");
  EXPECT_EQ(k.log(), "<6>vktest loaded\n");
  k.time().advance(10);
  EXPECT_EQ(vktest_ticks, 2);
  EXPECT_EQ(k.unload(m), 0);
  EXPECT_FALSE(k.loaded(m));
  EXPECT_EQ(k.chrdevs().name(kMajor), "");
  // The module's timer was running, so its exit function must have removed it.
  EXPECT_EQ(k.time().pending_timers(), 0u);
  EXPECT_EQ(k.unload(m), -ENOENT);
}

TEST_F(ModuleTest, TwoModulesShareOneProgram) {
  const ModuleRef a = vk_module_vktest(), b = vk_module_vktest2();
  // Each module keeps its own init function although both are linked into one program.
  EXPECT_NE(a.init, b.init);
  EXPECT_EQ(b.description, nullptr);
  ASSERT_EQ(k.load(b), 0);
  ASSERT_EQ(k.load(a), 0);
  EXPECT_EQ(k.unload(b), 0);
  EXPECT_EQ(k.unload(a), 0);
  // The log keeps text as printed: vktest2 gives no level, so its lines have no prefix.
  EXPECT_EQ(k.log(), "vktest2 loaded\n<6>vktest loaded\nvktest2 gone\n");
}

TEST_F(ModuleTest, AFailedInitLeavesTheModuleUnloaded) {
  vktest_fail_init = 1;
  EXPECT_EQ(k.load(vk_module_vktest()), -EIO);
  EXPECT_FALSE(k.loaded(vk_module_vktest()));
  // No driver answers on the major, so the failed init left nothing registered. A leftover would
  // also be a misuse and fail TearDown.
  EXPECT_EQ(k.chrdevs().open(kMajor, 0, O_RDWR), -ENXIO);
}

TEST_F(ModuleTest, AnOpenFileKeepsItsOwnerLoaded) {
  const ModuleRef m = vk_module_vktest();
  ASSERT_EQ(k.load(m), 0);
  int h = k.chrdevs().open(kMajor, 0, O_RDWR);
  ASSERT_GT(h, 0);
  EXPECT_EQ(vktest_opens, 1);
  // The open file counts as a reference to its owner, and unload refuses before it calls the exit
  // function.
  EXPECT_EQ(k.unload(m), -EBUSY);
  EXPECT_EQ(k.chrdevs().release(h), 0);
  EXPECT_EQ(vktest_opens, 0);
  EXPECT_EQ(k.unload(m), 0);
}

TEST_F(ModuleTest, AFailedOpenTakesNoReference) {
  const ModuleRef m = vk_module_vktest();
  ASSERT_EQ(k.load(m), 0);
  EXPECT_EQ(k.chrdevs().open(kMajor, 9, O_RDWR), -ENODEV);  // the driver refuses minor 9
  // The failed open must leave no file behind, or the unload below would return -EBUSY.
  EXPECT_EQ(k.chrdevs().open_files(), 0u);
  EXPECT_EQ(k.unload(m), 0);
}

TEST_F(ModuleTest, ReadAndWriteReachTheDriverWithUserBuffers) {
  ASSERT_EQ(k.load(vk_module_vktest()), 0);
  int h = k.chrdevs().open(kMajor, 0, O_RDWR);
  const char in[3] = {'x', 'y', 'z'};
  EXPECT_EQ(k.chrdevs().write(h, in, 3), 3);
  char out = 0;
  EXPECT_EQ(k.chrdevs().read(h, &out, 1), 1);
  EXPECT_EQ(out, 'x');
  // From here the model treats this byte as unmapped user memory, so the driver's copy to it fails
  // though the variable still exists.
  k.user().unmap(&out, 1);
  EXPECT_EQ(k.chrdevs().read(h, &out, 1), -EFAULT);
  EXPECT_EQ(k.chrdevs().write(h, nullptr, 1), -EFAULT);  // page zero
  EXPECT_EQ(k.chrdevs().release(h), 0);
  EXPECT_EQ(k.unload(vk_module_vktest()), 0);
}

TEST_F(ModuleTest, TheFileCallsCheckModeHandleAndCount) {
  ASSERT_EQ(k.load(vk_module_vktest()), 0);
  int ro = k.chrdevs().open(kMajor, 0, O_RDONLY);
  int wo = k.chrdevs().open(kMajor, 0, O_WRONLY);
  char b = 0;
  struct Case {
    const char* name;
    long got, want;
  };
  // The calls run while the array is built, from top to bottom, and the loop below only compares
  // results. The largest size_t is negative as a signed count, hence -EINVAL.
  const Case cases[] = {
      {"write on read-only", k.chrdevs().write(ro, &b, 1), -EBADF},
      {"read on write-only", k.chrdevs().read(wo, &b, 1), -EBADF},
      {"count too large", k.chrdevs().read(ro, &b, static_cast<size_t>(-1)), -EINVAL},
      {"unknown handle", k.chrdevs().read(12345, &b, 1), -EBADF},
      {"release unknown", k.chrdevs().release(12345), -EBADF},
      {"no such major", k.chrdevs().open(77, 0, O_RDWR), -ENXIO},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(k.chrdevs().release(ro), 0);
  // A released handle is unknown from then on, so the second release fails.
  EXPECT_EQ(k.chrdevs().release(ro), -EBADF);
  EXPECT_EQ(k.chrdevs().release(wo), 0);
  EXPECT_EQ(k.unload(vk_module_vktest()), 0);
}

// Empty operations are enough, since no file is opened through this table.
file_operations g_fops = {};

TEST_F(ModuleTest, RegisterChrdevFollowsTheTableRules) {
  // Stands for a major that belongs to something other than these modules; it can be neither taken
  // nor given back by them.
  k.chrdevs().reserve(251, "other");
  struct Case {
    const char* name;
    int got, want;
  };
  // Order matters, as each call acts on the table the earlier ones left: 250 must be registered
  // before "taken by us", and the refused "wrong name" must leave it there for "ours". Asking for
  // major 0 lets the table choose, and 254 is the number expected.
  const Case cases[] = {
      {"free major", register_chrdev(250, "panelio", &g_fops), 0},
      {"taken by us", register_chrdev(250, "again", &g_fops), -EBUSY},
      {"reserved", register_chrdev(251, "panelio", &g_fops), -EBUSY},
      {"dynamic", register_chrdev(0, "dyn", &g_fops), 254},
      {"wrong name", unregister_chrdev(250, "other"), -EINVAL},
      {"someone else's", unregister_chrdev(251, "other"), -EINVAL},
      {"never registered", unregister_chrdev(200, "x"), -EINVAL},
      {"ours", unregister_chrdev(250, "panelio"), 0},
      {"twice", unregister_chrdev(250, "panelio"), -EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(k.chrdevs().name(254), "dyn");
  // The forced error applies to one call and leaves the entry in place, so the second unregister
  // succeeds.
  k.chrdevs().fail_unregister(-EBUSY);
  EXPECT_EQ(unregister_chrdev(254, "dyn"), -EBUSY);
  EXPECT_EQ(unregister_chrdev(254, "dyn"), 0);
}

}  // namespace
}  // namespace vkernel
