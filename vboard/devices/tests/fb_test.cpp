// The framebuffer model through its node face: the screen information,
// mappings of its memory, and what the backend reads back from it.
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "support.h"
#include "vboard/fb.h"
#include "vboard/png.h"

namespace vboard {
namespace {

using namespace test;

// Checks the display from two sides: requests and mappings go in through a file opened on the
// node, while pixel(), rgb() and screenshot() show what the model itself holds. Both sides must
// see the same memory, so a store through a mapping is looked up with pixel(), and a pixel put on
// the model is read back through a mapping. Byte offsets in the tests follow from y * line_length
// + x * bytes per pixel on a screen of 480 by 272. Tests build their own framebuffer, so nothing
// carries over between them.
struct FbMode {
  int bpp;
  uint32_t line_length;
  fb_bitfield red, green, blue, transp;
};

// gtest finds this by the argument's type, so it has to stay in FbMode's namespace; without it a
// failing case would be shown as raw bytes.
void PrintTo(const FbMode& m, std::ostream* os) {
  *os << m.bpp << "bpp";
}

class FbInfo : public ::testing::TestWithParam<FbMode> {};

TEST_P(FbInfo, DescribesTheLcd) {
  const FbMode& m = GetParam();
  auto fb = std::make_shared<Framebuffer>(m.bpp);
  auto f = open_node(fb->node());

  fb_var_screeninfo var;
  // Filled with 0xAA so that a field the request leaves unwritten shows; in a zeroed struct a
  // forgotten xoffset would pass for the 0 expected.
  std::memset(&var, 0xAA, sizeof var);
  ASSERT_EQ(f->ioctl(0x4600, &var), 0);
  EXPECT_EQ(var.xres, 480u);
  EXPECT_EQ(var.yres, 272u);
  EXPECT_EQ(var.xres_virtual, 480u);
  EXPECT_EQ(var.yres_virtual, 272u);
  EXPECT_EQ(var.xoffset, 0u);
  EXPECT_EQ(var.yoffset, 0u);
  EXPECT_EQ(var.bits_per_pixel, uint32_t(m.bpp));
  // Compares offset and length only; msb_right, the third member of fb_bitfield, is not looked at.
  auto same = [](const fb_bitfield& a, const fb_bitfield& b) { return a.offset == b.offset && a.length == b.length; };
  EXPECT_TRUE(same(var.red, m.red));
  EXPECT_TRUE(same(var.green, m.green));
  EXPECT_TRUE(same(var.blue, m.blue));
  EXPECT_TRUE(same(var.transp, m.transp));

  fb_fix_screeninfo fix;
  std::memset(&fix, 0xAA, sizeof fix);
  ASSERT_EQ(f->ioctl(0x4602, &fix), 0);
  EXPECT_STREQ(fix.id, "vboard-lcd");
  EXPECT_EQ(fix.line_length, m.line_length);
  // No padding after the last line: 960 * 272 = 261120 bytes at 16 bits, 1920 * 272 = 522240 at
  // 32.
  EXPECT_EQ(fix.smem_len, m.line_length * 272);
  EXPECT_EQ(fix.smem_len, fb->size());
  EXPECT_EQ(fix.type, uint32_t(FB_TYPE_PACKED_PIXELS));
  EXPECT_EQ(fix.visual, uint32_t(FB_VISUAL_TRUECOLOR));

  EXPECT_EQ(f->ioctl_arg_size(0x4600), sizeof(fb_var_screeninfo));
  EXPECT_EQ(f->ioctl_arg_size(0x4602), sizeof(fb_fix_screeninfo));
}

INSTANTIATE_TEST_SUITE_P(Depths, FbInfo,
                         ::testing::Values(FbMode{16, 960, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, {0, 0, 0}},
                                           FbMode{32, 1920, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 8, 0}}));

TEST(Framebuffer, UnservedRequestFailsWithEnotty) {
  auto fb = std::make_shared<Framebuffer>(16);
  auto f = open_node(fb->node());
  fb_var_screeninfo var{};
  EXPECT_EQ(f->ioctl(0x4601, &var), -ENOTTY);  // FBIOPUT_VSCREENINFO: not served
}

TEST(Framebuffer, StoresThroughTheMappingReachTheModel) {
  auto fb = std::make_shared<Framebuffer>(16);
  auto f = open_node(fb->node());
  int err = 0;
  void* whole = f->mmap(nullptr, fb->size(), PROT_READ | PROT_WRITE, MAP_SHARED, 0, &err);
  ASSERT_NE(whole, MAP_FAILED) << err;
  uint16_t v = 0xF81F;
  std::memcpy(static_cast<uint8_t*>(whole) + 2 * 960 + 3 * 2, &v, 2);
  EXPECT_EQ(fb->pixel(3, 2), 0xF81Fu);

  // A window from the second page on: its first byte is byte 4096 of the
  // screen, which is pixel 2048 = (128, 4).
  void* window = f->mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 4096, &err);
  ASSERT_NE(window, MAP_FAILED) << err;
  v = 0x1234;
  std::memcpy(window, &v, 2);
  EXPECT_EQ(fb->pixel(128, 4), 0x1234u);

  ::munmap(window, 4096);
  ::munmap(whole, fb->size());
}

TEST(Framebuffer, BackingDescriptorMapsTheSameMemory) {
  auto fb = std::make_shared<Framebuffer>(32);
  auto f = open_node(fb->node());
  // What the board does: hand out a duplicate the caller maps directly.
  int fd = ::dup(f->backing_fd());
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, fb->size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  uint32_t v = 0xFF123456u;
  // The last pixel, bytes 522236 to 522239 of 522240: a backing object that ended before this page
  // would raise SIGBUS here.
  std::memcpy(static_cast<uint8_t*>(p) + 271 * 1920 + 479 * 4, &v, 4);
  EXPECT_EQ(fb->pixel(479, 271), 0xFF123456u);
  put(*fb, 0, 0, 0xFFABCDEFu);
  std::memcpy(&v, p, 4);
  EXPECT_EQ(v, 0xFFABCDEFu);
  ::munmap(p, fb->size());
  ::close(fd);
}

TEST(Framebuffer, MappingBeyondTheMemoryIsRefused) {
  auto fb = std::make_shared<Framebuffer>(16);  // 261120 bytes: 63 whole pages and 3072 more
  auto f = open_node(fb->node());
  const size_t size = fb->size();
  // The limit is the exact byte count, not whole pages: from 63 * 4096 = 258048, 3072 bytes end
  // right at 261120, while 4096 would end at 262144, 1024 past the memory. A negative offset and a
  // zero length get the same -EINVAL, which comes back through err.
  struct Case {
    size_t length;
    off_t offset;
    bool ok;
  } cases[] = {
      {size, 0, true},             // the whole screen
      {3072, 63 * 4096, true},     // the tail, to the last byte
      {size + 1, 0, false},        // one byte past the end
      {size, 4096, false},         // whole length, shifted
      {4096, 63 * 4096, false},    // the tail page, rounded up
      {4096, off_t(size), false},  // starting at the end
      {4096, -4096, false},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    int err = 0;
    void* p = f->mmap(nullptr, c.length, PROT_READ | PROT_WRITE, MAP_SHARED, c.offset, &err);
    if (c.ok) {
      EXPECT_NE(p, MAP_FAILED) << c.length << " at " << c.offset;
      if (p != MAP_FAILED) ::munmap(p, c.length);
    } else {
      EXPECT_EQ(p, MAP_FAILED) << c.length << " at " << c.offset;
      EXPECT_EQ(err, -EINVAL) << c.length << " at " << c.offset;
    }
  }
}

// Narrow fields must be widened, not just shifted. 0x8410 holds 16, 32 and 16, which shifts alone
// would turn into 0x80 each; the expected 0x84, 0x82 and 0x84 are what repeating the top bits
// below gives: 16 << 3 | 16 >> 2 = 132. That way a full field reaches 0xFF. At 32 bits the top
// byte stays out of the result.
TEST(Framebuffer, RgbWidensEachField) {
  struct Case {
    int bpp;
    uint32_t stored, rgb;
  } cases[] = {
      {16, 0x07E0, 0x00FF00}, {16, 0xF800, 0xFF0000}, {16, 0x001F, 0x0000FF},   {16, 0xFFFF, 0xFFFFFF},
      {16, 0x0000, 0x000000}, {16, 0x8410, 0x848284}, {32, kClear32, 0xFDFDFD}, {32, 0x00123456, 0x123456},
  };
  for (const Case& c : cases) {
    Framebuffer fb(c.bpp);
    put(fb, 7, 9, c.stored);
    EXPECT_EQ(fb.pixel(7, 9), c.stored);
    EXPECT_EQ(fb.rgb(7, 9), c.rgb) << std::hex << c.stored << " at " << std::dec << c.bpp;
  }
}

class FbShot : public ::testing::TestWithParam<int> {};

TEST_P(FbShot, PngDecodesToTheScreen) {
  Framebuffer fb(GetParam());
  clear(fb);
  const bool wide = fb.bpp() == 32;
  put(fb, 0, 0, wide ? 0xFFFF0000u : 0xF800u);
  put(fb, 479, 0, wide ? 0xFF00FF00u : 0x07E0u);
  put(fb, 0, 271, wide ? 0xFF0000FFu : 0x001Fu);
  // The arms reach 5 pixels from the centre, so (235, 136) and (240, 141), checked below, are the
  // left and lower tips.
  cross(fb, 240, 136);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.path() + "/shot.png";
  ASSERT_TRUE(fb.screenshot(path));

  Image png;
  ASSERT_TRUE(read_png(path, &png));
  EXPECT_EQ(png.width, 480u);
  EXPECT_EQ(png.height, 272u);
  EXPECT_EQ(png.at(0, 0), 0xFF0000u);
  EXPECT_EQ(png.at(479, 0), 0x00FF00u);
  EXPECT_EQ(png.at(0, 271), 0x0000FFu);
  EXPECT_EQ(png.at(235, 136), 0x000000u);
  EXPECT_EQ(png.at(240, 141), 0x000000u);
  // Nothing was drawn in this corner, so it shows the clear colour, which differs by depth.
  EXPECT_EQ(png.at(479, 271), wide ? 0xFDFDFDu : 0x00FF00u);
}

INSTANTIATE_TEST_SUITE_P(Depths, FbShot, ::testing::Values(16, 32));

TEST(Framebuffer, ScreenshotIntoAMissingDirectoryFails) {
  Framebuffer fb(16);
  TempDir dir;
  EXPECT_FALSE(fb.screenshot(dir.path() + "/no/such/dir/shot.png"));
}

// The node and every file opened on it share the model: the code under
// test may hold the screen after everyone else let go of it.
TEST(Framebuffer, FilesKeepTheModelAlive) {
  auto fb = std::make_shared<Framebuffer>(16);
  std::shared_ptr<Device> node = fb->node();
  // Watches without owning. Once fb and node are dropped the file is the last owner, and closing
  // it must free the model; a cycle of shared_ptrs between model and node would keep this from
  // expiring.
  std::weak_ptr<Framebuffer> alive = fb;
  auto f = open_node(node);
  fb.reset();
  node.reset();
  ASSERT_FALSE(alive.expired());
  fb_fix_screeninfo fix{};
  EXPECT_EQ(f->ioctl(0x4602, &fix), 0);
  EXPECT_EQ(fix.smem_len, 480u * 272u * 2u);
  f.reset();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace vboard
