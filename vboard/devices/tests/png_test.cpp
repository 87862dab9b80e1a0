// Screenshots as PNG: the board's own reader, which the screenshot tests
// rely on, against damage and against a real decoder.
#include <gtest/gtest.h>
#ifdef VBOARD_TEST_LIBPNG
#include <png.h>
#endif

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "vboard/fb.h"
#include "vboard/png.h"

namespace vboard {
namespace {

using namespace test;

#ifdef VBOARD_TEST_LIBPNG
// A real decoder agrees with the board's own reader.
TEST(Png, ScreenshotDecodesWithLibpng) {
  Framebuffer fb(16);
  clear(fb);
  cross(fb, 15, 15);
  put(fb, 479, 271, 0xF800);
  TempDir dir;
  std::string path = dir.path() + "/shot.png";
  ASSERT_TRUE(fb.screenshot(path));
  Image ours;
  ASSERT_TRUE(read_png(path, &ours));

  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
  EXPECT_EQ(img.format, png_uint_32(PNG_FORMAT_RGB));
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> theirs(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, theirs.data(), 0, nullptr)) << img.message;
  png_image_free(&img);
  EXPECT_EQ(img.width, 480u);
  EXPECT_EQ(img.height, 272u);
  EXPECT_TRUE(theirs == ours.rgb);
}
#endif

TEST(Png, DamagedScreenshotIsRefusedByTheReader) {
  // Guards the reader the screenshot tests rely on: a flipped byte in the
  // image data must fail its checks.
  Framebuffer fb(16);
  TempDir dir;
  std::string path = dir.path() + "/shot.png";
  ASSERT_TRUE(fb.screenshot(path));
  Image png;
  ASSERT_TRUE(read_png(path, &png));
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(1000);
  f.put('\x55');
  f.close();
  EXPECT_FALSE(read_png(path, &png));
}

}  // namespace
}  // namespace vboard
