// Component tests of the display, touch and pen models, through the same
// File interface the board hands the code under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#ifdef VBOARD_TEST_LIBPNG
#include <png.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vboard/fb.h"
#include "vboard/panel.h"
#include "vboard/pen.h"
#include "vboard/png.h"
#include "vboard/ts.h"

namespace vboard {
namespace {

// Checks simulated display, touch and pen devices by calling them through an opened File and
// comparing results with the models' own state. Helpers draw strokes straight into framebuffer
// memory, and encode matrices and decode records byte by byte, so the tests state the wire layout
// independently of the driver. The parts meet in the pen tests: a read that finds the touch queue
// empty wakes the pen, which looks for a cross on the framebuffer, queues a press through the
// panel's mapping, and so gives that same read a record. Order matters there, since whatever is on
// the screen at that moment decides what the pen does.
constexpr uint32_t kInk32 = 0xFF000000u, kClear32 = 0xFFFDFDFDu;
// The 16 bpp ink is the low half of the 32 bpp ink, but the 16 bpp background is not the low half
// of kClear32: it is pure green in 5-6-5, which reads back as 0x00FF00.
constexpr uint32_t kInk16 = 0x0000u, kClear16 = 0x07E0u;

// Uses EXPECT because the ASSERT macros need a function returning void. A failed open is therefore
// reported here while the null pointer still goes back to the caller.
std::unique_ptr<File> open_node(Device& dev, int flags = O_RDWR) {
  int err = 0;
  std::unique_ptr<File> f = dev.open(flags, &err);
  EXPECT_NE(f, nullptr) << "open failed: " << err;
  return f;
}

// Owns a fresh directory for the life of a test and removes it with its contents. An empty path()
// means that creation failed.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; without that check the directory would be created directly
    // under the root.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vboard-dev-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (::mkdtemp(name.data())) path_ = name.data();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};


// Stores a pixel the way the calibration tool does: the whole value at 32
// bpp, its low half otherwise.
void put(Framebuffer& fb, int x, int y, uint32_t colour) {
  // Rows are line_length() bytes apart. At 16 bpp, pixel (3, 2) lies at 2 * 960 + 3 * 2 = byte
  // 1926. Nothing is range checked, so callers must stay within the screen.
  uint8_t* p = fb.memory() + size_t(y) * fb.line_length() + size_t(x) * size_t(fb.bpp() / 8);
  if (fb.bpp() == 32) {
    std::memcpy(p, &colour, 4);
  } else {
    auto v = uint16_t(colour);
    std::memcpy(p, &v, 2);
  }
}

uint32_t ink(const Framebuffer& fb) {
  return fb.bpp() == 32 ? kInk32 : kInk16;
}

// Needed before drawing at 16 bpp: fresh memory is zero there, which equals the ink, so strokes on
// an uncleared screen would not show.
void clear(Framebuffer& fb) {
  for (int y = 0; y < Framebuffer::kHeight; ++y)
    for (int x = 0; x < Framebuffer::kWidth; ++x) put(fb, x, y, fb.bpp() == 32 ? kClear32 : kClear16);
}

// Both ends are included, so 100 to 110 draws 11 pixels.
void hline(Framebuffer& fb, int x0, int x1, int y) {
  for (int x = x0; x <= x1; ++x) put(fb, x, y, ink(fb));
}

void vline(Framebuffer& fb, int x, int y0, int y1) {
  for (int y = y0; y <= y1; ++y) put(fb, x, y, ink(fb));
}

// Each arm reaches 5 pixels either side of the centre, 11 in all, so the centre must lie at least
// 5 pixels from every screen edge or put() would write outside its row or the memory.
void cross(Framebuffer& fb, int x, int y) {
  hline(fb, x - 5, x + 5, y);
  vline(fb, x, y - 5, y + 5);
}

// ---------------------------------------------------------------- framebuffer

struct FbMode {
  int bpp;
  uint32_t line_length;
  fb_bitfield red, green, blue, transp;
};

// GoogleTest finds this by argument lookup and shows its text for the parameter instead of a dump
// of the struct's bytes.
void PrintTo(const FbMode& m, std::ostream* os) {
  *os << m.bpp << "bpp";
}

class FbInfo : public ::testing::TestWithParam<FbMode> {};

TEST_P(FbInfo, DescribesTheLcd) {
  const FbMode& m = GetParam();
  Framebuffer fb(m.bpp);
  auto f = open_node(fb);

  fb_var_screeninfo var;
  // The fill pattern makes a field the driver leaves unset show up as 0xAAAAAAAA rather than pass
  // as an accidental zero, which matters for xoffset and yoffset.
  std::memset(&var, 0xAA, sizeof var);
  ASSERT_EQ(f->ioctl(0x4600, &var), 0);
  EXPECT_EQ(var.xres, 480u);
  EXPECT_EQ(var.yres, 272u);
  EXPECT_EQ(var.xres_virtual, 480u);
  EXPECT_EQ(var.yres_virtual, 272u);
  EXPECT_EQ(var.xoffset, 0u);
  EXPECT_EQ(var.yoffset, 0u);
  EXPECT_EQ(var.bits_per_pixel, uint32_t(m.bpp));
  // Compares offset and length only; msb_right is left out of the check.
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
  // 960 * 272 = 261120 bytes at 16 bpp and 1920 * 272 = 522240 at 32 bpp, with no padding after a
  // row or after the last one.
  EXPECT_EQ(fix.smem_len, m.line_length * 272);
  EXPECT_EQ(fix.smem_len, fb.size());
  EXPECT_EQ(fix.type, uint32_t(FB_TYPE_PACKED_PIXELS));
  EXPECT_EQ(fix.visual, uint32_t(FB_VISUAL_TRUECOLOR));

  // The argument size is asked for separately from the call, and must match the kernel structure
  // for each request.
  EXPECT_EQ(f->ioctl_arg_size(0x4600), sizeof(fb_var_screeninfo));
  EXPECT_EQ(f->ioctl_arg_size(0x4602), sizeof(fb_fix_screeninfo));
}

INSTANTIATE_TEST_SUITE_P(Depths, FbInfo,
                         ::testing::Values(FbMode{16, 960, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, {0, 0, 0}},
                                           FbMode{32, 1920, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 8, 0}}));

TEST(Framebuffer, UnservedRequestFailsWithEnotty) {
  Framebuffer fb(16);
  auto f = open_node(fb);
  fb_var_screeninfo var{};
  EXPECT_EQ(f->ioctl(0x4601, &var), -ENOTTY);  // FBIOPUT_VSCREENINFO: not served
}

TEST(Framebuffer, StoresThroughTheMappingReachTheModel) {
  Framebuffer fb(16);
  auto f = open_node(fb);
  int err = 0;
  void* whole = f->mmap(nullptr, fb.size(), PROT_READ | PROT_WRITE, MAP_SHARED, 0, &err);
  ASSERT_NE(whole, MAP_FAILED) << err;
  uint16_t v = 0xF81F;
  // Two rows of 960 bytes and three 2-byte pixels lead to (3, 2). Reading back through pixel()
  // proves that the mapping is shared memory and not a copy.
  std::memcpy(static_cast<uint8_t*>(whole) + 2 * 960 + 3 * 2, &v, 2);
  EXPECT_EQ(fb.pixel(3, 2), 0xF81Fu);

  // A window from the second page on: its first byte is byte 4096 of the
  // screen, which is pixel 2048 = (128, 4).
  void* window = f->mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 4096, &err);
  ASSERT_NE(window, MAP_FAILED) << err;
  v = 0x1234;
  std::memcpy(window, &v, 2);
  EXPECT_EQ(fb.pixel(128, 4), 0x1234u);

  ::munmap(window, 4096);
  ::munmap(whole, fb.size());
}

TEST(Framebuffer, BackingDescriptorMapsTheSameMemory) {
  Framebuffer fb(32);
  auto f = open_node(fb);
  // What the board does: hand out a duplicate the caller maps directly.
  int fd = ::dup(f->backing_fd());
  ASSERT_GE(fd, 0);
  void* p = ::mmap(nullptr, fb.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  uint32_t v = 0xFF123456u;
  // 271 * 1920 + 479 * 4 = 522236, so this store fills the last 4 of the 522240 bytes.
  std::memcpy(static_cast<uint8_t*>(p) + 271 * 1920 + 479 * 4, &v, 4);
  EXPECT_EQ(fb.pixel(479, 271), 0xFF123456u);
  // The opposite direction: a store through the model's own pointer must be visible in the
  // caller's mapping.
  put(fb, 0, 0, 0xFFABCDEFu);
  std::memcpy(&v, p, 4);
  EXPECT_EQ(v, 0xFFABCDEFu);
  ::munmap(p, fb.size());
  ::close(fd);
}

// A mapping may end exactly at byte 261120 but not beyond. The tail shows the limit: 63 * 4096 +
// 3072 = 261120 is accepted, while a full page from the same offset would end at 262144 and is
// refused, so the length is not rounded up to whole pages.
TEST(Framebuffer, MappingBeyondTheMemoryIsRefused) {
  Framebuffer fb(16);  // 261120 bytes: 63 whole pages and 3072 more
  auto f = open_node(fb);
  const size_t size = fb.size();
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

// Narrow fields must reach the full 0 to 255 range, so 31 becomes 0xFF and not 0xF8. For 0x8410
// the fields are 16, 32 and 16: repeating the top bits below gives 128 + 4 = 0x84 for red and
// blue, and 128 + 2 = 0x82 for green. At 32 bpp the top byte is dropped.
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
  // Three corners get different primaries, so a picture that is mirrored, flipped or has red and
  // blue swapped cannot pass.
  put(fb, 0, 0, wide ? 0xFFFF0000u : 0xF800u);
  put(fb, 479, 0, wide ? 0xFF00FF00u : 0x07E0u);
  put(fb, 0, 271, wide ? 0xFF0000FFu : 0x001Fu);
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
  // The left end of the horizontal arm, 240 - 5; the next check takes the lower end of the
  // vertical arm, 136 + 5.
  EXPECT_EQ(png.at(235, 136), 0x000000u);
  EXPECT_EQ(png.at(240, 141), 0x000000u);
  // The fourth corner was not painted, so it shows the widened background colour.
  EXPECT_EQ(png.at(479, 271), wide ? 0xFDFDFDu : 0x00FF00u);
}

INSTANTIATE_TEST_SUITE_P(Depths, FbShot, ::testing::Values(16, 32));

#ifdef VBOARD_TEST_LIBPNG
// A real decoder agrees with the reader above.
TEST(Framebuffer, ScreenshotDecodesWithLibpng) {
  Framebuffer fb(16);
  clear(fb);
  cross(fb, 15, 15);
  // A red pixel in the last position makes a lost final row or column, or swapped channels,
  // visible in the byte comparison.
  put(fb, 479, 271, 0xF800);
  TempDir dir;
  std::string path = dir.path() + "/shot.png";
  ASSERT_TRUE(fb.screenshot(path));
  Image ours;
  ASSERT_TRUE(read_png(path, &ours));

  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng's simplified API rejects an image structure whose version is not set, and wants the
  // rest zeroed.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
  // Checks the format stored in the file before the next line sets the format wanted for the
  // output. PNG_IMAGE_SIZE depends on that format, so it has to be set before the buffer is sized.
  EXPECT_EQ(img.format, png_uint_32(PNG_FORMAT_RGB));
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> theirs(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks for tightly packed rows, which lets the buffer be compared directly
  // with the bytes of our reader.
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, theirs.data(), 0, nullptr)) << img.message;
  png_image_free(&img);
  EXPECT_EQ(img.width, 480u);
  EXPECT_EQ(img.height, 272u);
  EXPECT_TRUE(theirs == ours.rgb);
}
#endif

TEST(Framebuffer, DamagedScreenshotIsRefusedByTheReader) {
  // Guards the reader the screenshot tests rely on: a flipped byte in the
  // image data must fail its checks.
  Framebuffer fb(16);
  TempDir dir;
  std::string path = dir.path() + "/shot.png";
  ASSERT_TRUE(fb.screenshot(path));
  Image png;
  ASSERT_TRUE(read_png(path, &png));
  // Opening for both input and output keeps the existing contents; output alone would truncate the
  // file.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(1000);
  f.put('\x55');
  // Closing flushes the changed byte to disk before the reader opens the file again.
  f.close();
  EXPECT_FALSE(read_png(path, &png));
}

TEST(Framebuffer, ScreenshotIntoAMissingDirectoryFails) {
  Framebuffer fb(16);
  TempDir dir;
  EXPECT_FALSE(fb.screenshot(dir.path() + "/no/such/dir/shot.png"));
}

// --------------------------------------------------- touch records, both ways

struct Record {
  uint32_t event, x, y, batt;
};

// Builds the 32-byte record the driver accepts: seven little-endian 32-bit values in bytes 0 to
// 27, the mode in byte 28, and three zero bytes. The mode comes from the argument, so
// m.Sampling_mode is ignored. Converting to unsigned first makes the shifts well defined for
// negatives: -2 becomes FE FF FF FF.
std::vector<uint8_t> matrix_bytes(const TsMatrix& m, uint8_t mode) {
  std::vector<uint8_t> b(32, 0);
  const int32_t v[7] = {m.An, m.Bn, m.Cn, m.Dn, m.En, m.Fn, m.Divider};
  for (int i = 0; i < 7; ++i)
    for (int k = 0; k < 4; ++k) b[size_t(4 * i + k)] = uint8_t(uint32_t(v[i]) >> (8 * k));
  b[28] = mode;
  return b;
}

// ASSERT returns from this helper only; after a failed write the calling test is marked failed but
// carries on.
void send(File& f, const TsMatrix& m, uint8_t mode) {
  std::vector<uint8_t> b = matrix_bytes(m, mode);
  ASSERT_EQ(f.write(b.data(), b.size()), 32);
}

// Returns what read() returned, a byte count or a negative errno. *r is filled in only for a full
// 16-byte record and is otherwise left as it was.
ssize_t receive(File& f, Record* r) {
  uint8_t b[16];
  ssize_t n = f.read(b, sizeof b);
  if (n == 16) {
    auto word = [&](int i) {
      return uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
             uint32_t(b[4 * i + 3]) << 24;
    };
    *r = Record{word(0), word(1), word(2), word(3)};
  }
  return n;
}

// ---------------------------------------------------------------------- panel

struct Sample {
  int x, y, rx, ry;
};
// The device's built-in calibration samples on its three targets.
constexpr Sample kBuiltIn[] = {{15, 15, 61, 113}, {465, 136, 967, 523}, {240, 257, 512, 931}};

// The matrix the calibration tool computes from the built-in samples.
constexpr TsMatrix kBuiltInMatrix{275850, 900, -8585580, -242, 164681, -10251221, 556198, 0};

TEST(Panel, FactoryMapTakesTheTargetsOntoTheBuiltInSamples) {
  Panel panel(Panel::factory());
  for (const Sample& s : kBuiltIn) {
    double rx, ry;
    // The unrounded position is checked first, so that a rounding slip in sample() can be told
    // from a wrong map.
    panel.true_raw(s.x, s.y, &rx, &ry);
    EXPECT_NEAR(rx, s.rx, 1e-9) << s.x << "," << s.y;
    EXPECT_NEAR(ry, s.ry, 1e-9) << s.x << "," << s.y;
    RawPoint p = panel.sample(s.x, s.y);
    EXPECT_EQ(p.x, s.rx);
    EXPECT_EQ(p.y, s.ry);
  }
}

// The map is linear in x and y, so its extremes over the screen lie at the corners and four points
// are enough. lo and hi are shared by both axes, so the spread is that of all raw values together.
TEST(Panel, WideMapCoversTheScreenWithinTwelveBits) {
  Panel panel(Panel::wide());
  // Starts with the limits crossed, so the first value replaces at least one of them.
  double lo = 4095, hi = 0;
  for (int y : {0, 271})
    for (int x : {0, 479}) {
      double rx, ry;
      panel.true_raw(x, y, &rx, &ry);
      for (double v : {rx, ry}) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 4095.0);
  EXPECT_GT(hi - lo, 3000.0);
}

TEST(Panel, FactoryCalibrationIsWrongOnTheWidePanel) {
  Panel panel(Panel::wide());
  TouchDriver ts(panel);
  auto f = open_node(ts);
  // The matrix suits the factory map, so applying it to raw values from the wide map must land
  // clearly elsewhere, by more than 50 pixels counted over both axes.
  send(*f, kBuiltInMatrix, 0);
  for (const Sample& s : kBuiltIn) {
    RawPoint p = panel.sample(s.x, s.y);
    int x, y;
    ASSERT_TRUE(ts.map(p.x, p.y, &x, &y));
    EXPECT_GT(std::abs(x - s.x) + std::abs(y - s.y), 50) << s.x << "," << s.y;
  }
}

// Two panels with seed 42 must agree sample by sample, while seed 43 must differ at least once in
// 500. The offsets from the noiseless reading must stay within -3 to 3 and reach both ends, so a
// generator that never gives the extremes fails too.
TEST(Panel, NoiseIsRepeatableAndBounded) {
  const int noise = 3;
  Panel quiet(Panel::factory());
  Panel a(Panel::factory(), noise, 42), b(Panel::factory(), noise, 42), c(Panel::factory(), noise, 43);
  RawPoint exact = quiet.sample(240, 136);
  int lo = 0, hi = 0;
  bool differs = false;
  for (int i = 0; i < 500; ++i) {
    RawPoint pa = a.sample(240, 136), pb = b.sample(240, 136), pc = c.sample(240, 136);
    ASSERT_EQ(pa.x, pb.x);
    ASSERT_EQ(pa.y, pb.y);
    differs |= pa.x != pc.x || pa.y != pc.y;
    for (int d : {pa.x - exact.x, pa.y - exact.y}) {
      ASSERT_LE(std::abs(d), noise);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  }
  EXPECT_TRUE(differs) << "another seed gives the same noise";
  EXPECT_EQ(lo, -noise);
  EXPECT_EQ(hi, noise);
}

// Seed 0 must not freeze the generator: at least one of 50 further samples at the same point has
// to differ from the first.
TEST(Panel, ZeroSeedStillGivesNoise) {
  Panel p(Panel::factory(), 5, 0);
  RawPoint first = p.sample(100, 100);
  bool moved = false;
  for (int i = 0; i < 50; ++i) {
    RawPoint s = p.sample(100, 100);
    moved |= s.x != first.x || s.y != first.y;
  }
  EXPECT_TRUE(moved);
}

TEST(Panel, SamplesStayWithinTwelveBits) {
  // raw x = x - 50, raw y = y + 5000: off both ends of the scale.
  Panel p(Panel::Map{1, 0, -50, 0, 1, 5000}, 10, 7);
  for (int i = 0; i < 50; ++i) {
    RawPoint s = p.sample(10, 10);
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 4095);
  }
}

// ---------------------------------------------------------------- touch driver

class TouchTest : public ::testing::Test {
 protected:
  Panel panel_{Panel::factory()};
  TouchDriver ts_{panel_};
  std::unique_ptr<File> file_ = open_node(ts_, O_RDWR | O_NONBLOCK);
};

// Spells the bytes out instead of using matrix_bytes(), so an error shared by that helper and the
// driver cannot hide. The values have distinct bytes, a negative number and the smallest integer,
// to catch wrong byte order or lost signs.
TEST_F(TouchTest, WriteTakesTheLittleEndianRecord) {
  const uint8_t rec[32] = {
      0x04, 0x03, 0x02, 0x01,  // An
      0xFE, 0xFF, 0xFF, 0xFF,  // Bn = -2
      0x00, 0x00, 0x00, 0x80,  // Cn = INT32_MIN
      0x10, 0x00, 0x00, 0x00,  // Dn
      0x00, 0x01, 0x00, 0x00,  // En
      0x00, 0x00, 0x01, 0x00,  // Fn
      0xA6, 0x7C, 0x08, 0x00,  // Divider = 556198
      0x01, 0x00, 0x00, 0x00,  // raw mode, padding
  };
  ASSERT_EQ(file_->write(rec, sizeof rec), 32);
  ASSERT_EQ(ts_.matrices().size(), 1u);
  const TsMatrix& m = ts_.matrices()[0];
  EXPECT_EQ(m.An, 0x01020304);
  EXPECT_EQ(m.Bn, -2);
  EXPECT_EQ(m.Cn, INT32_MIN);
  EXPECT_EQ(m.Dn, 16);
  EXPECT_EQ(m.En, 256);
  EXPECT_EQ(m.Fn, 65536);
  EXPECT_EQ(m.Divider, 556198);
  EXPECT_EQ(m.Sampling_mode, 1);
  EXPECT_TRUE(ts_.raw_mode());
}

TEST_F(TouchTest, WriteOfAnyOtherLengthIsRefused) {
  std::vector<uint8_t> buf(64, 0);
  // The buffer holds 64 bytes, so even the longest length tried is backed by real memory.
  for (size_t n : {0, 16, 24, 31, 33, 64}) EXPECT_EQ(file_->write(buf.data(), n), -EINVAL) << n;
  EXPECT_TRUE(ts_.matrices().empty());
}

// A sampling mode and the two position words a read must then give.
struct ModeCase {
  uint8_t mode;
  uint32_t x_word, y_word;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << (c.mode ? "raw" : "calibrated");
}

class TouchMode : public TouchTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TouchMode, RecordIsEncodedByTheModeAtReadTime) {
  // Queued before the mode is known: the mode of the read decides.
  ts_.press_raw(TouchDriver::kPenMove, 291, 400);
  ts_.set_battery(812);
  // display x = raw x - 51, display y = raw y - 100
  send(*file_, TsMatrix{1, 0, -51, 0, 1, -100, 1, 0}, GetParam().mode);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.event, 2u);
  EXPECT_EQ(r.x, GetParam().x_word);
  EXPECT_EQ(r.y, GetParam().y_word);
  EXPECT_EQ(r.batt, 812u);
  EXPECT_EQ(ts_.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TouchMode,
                         ::testing::Values(ModeCase{0, 240u << 16 | 291u, 300u << 16 | 400u}, ModeCase{1, 291u, 400u}));

// All three presses are queued before the first read, so this also checks that records come out in
// the order they went in.
TEST_F(TouchTest, BuiltInCalibrationTakesEachTargetBack) {
  send(*file_, kBuiltInMatrix, 0);
  for (const Sample& s : kBuiltIn) ts_.press(TouchDriver::kPenDown, s.x, s.y);
  for (const Sample& s : kBuiltIn) {
    Record r;
    ASSERT_EQ(receive(*file_, &r), 16);
    EXPECT_EQ(r.event, 1u);
    EXPECT_EQ(r.x >> 16, uint32_t(s.x));
    EXPECT_EQ(r.y >> 16, uint32_t(s.y));
    EXPECT_EQ(r.x & 0xFFF, uint32_t(s.rx));
    EXPECT_EQ(r.y & 0xFFF, uint32_t(s.ry));
  }
  int x, y;
  // For raw (512, 523), x is (275850 * 512 + 900 * 523 - 8585580) / 556198 = 133120320 / 556198,
  // about 239.3, and y is about 136.2; both lose their fraction.
  ASSERT_TRUE(ts_.map(512, 523, &x, &y));
  EXPECT_EQ(x, 239);
  EXPECT_EQ(y, 136);
}

// 7 / 2 must give 3 and -7 / 2 must give -3, where rounding down would give -4. In the third case
// 2 * 2^20 * 4095 exceeds 32 bits before the division by 2^21 brings it back to 4095, so the sum
// needs wider arithmetic.
TEST_F(TouchTest, MappingIsExactAndTruncatesTowardZero) {
  struct Case {
    TsMatrix m;
    int rx, ry, x, y;
  } cases[] = {
      {{1, 0, 0, 0, -1, 0, 2, 0}, 7, 7, 3, -3},                           // halves, both signs
      {{-1, 0, 0, 0, 1, 0, -2, 0}, 7, 7, 3, -3},                          // negative divider
      {{1 << 20, 1 << 20, 0, 0, 0, 0, 1 << 21, 0}, 4095, 4095, 4095, 0},  // products past 32 bits
      {{0, 0, INT32_MAX, 0, 0, INT32_MIN, 1, 0}, 0, 0, INT32_MAX, INT32_MIN},
  };
  for (const Case& c : cases) {
    send(*file_, c.m, 0);
    int x, y;
    ASSERT_TRUE(ts_.map(c.rx, c.ry, &x, &y));
    EXPECT_EQ(x, c.x) << c.m.An << "/" << c.m.Divider;
    EXPECT_EQ(y, c.y) << c.m.En << "/" << c.m.Divider;
  }
}

TEST_F(TouchTest, NegativePositionFillsTheHighHalf) {
  send(*file_, TsMatrix{1, 0, 0, 0, -1, 0, 2, 0}, 0);
  ts_.press_raw(TouchDriver::kPenDown, 7, 7);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.x, 3u << 16 | 7u);
  // -7 / 2 gives -3, whose low 16 bits are 0xFFFD. The sign must not spill into the raw half.
  EXPECT_EQ(r.y, 0xFFFDu << 16 | 7u);
}

// Covers both ways to have no position: no matrix written yet, and a matrix with divider 0. map()
// then returns false and leaves its outputs alone, while a read still delivers the record with the
// raw value below a zero high half.
TEST_F(TouchTest, WithoutAUsableMatrixThePositionIsZero) {
  int x = -1, y = -1;
  EXPECT_FALSE(ts_.map(100, 100, &x, &y));
  ts_.press_raw(TouchDriver::kPenDown, 100, 200);
  Record r;
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.x, 100u);
  EXPECT_EQ(r.y, 200u);

  send(*file_, TsMatrix{1, 0, 0, 0, 1, 0, 0, 0}, 0);  // divider 0
  EXPECT_FALSE(ts_.map(100, 100, &x, &y));
  EXPECT_EQ(x, -1);
  ts_.press_raw(TouchDriver::kPenDown, 100, 200);
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.x, 100u);
  EXPECT_EQ(r.y, 200u);
}

TEST_F(TouchTest, NothingPendingFailsWithEagainAfterAskingThePenOnce) {
  // A second open without O_NONBLOCK: it too gets -EAGAIN at once rather than waiting.
  auto blocking = open_node(ts_, O_RDWR);
  int asked = 0;
  ts_.on_idle([&] { ++asked; });
  Record r;
  EXPECT_EQ(receive(*file_, &r), -EAGAIN);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(receive(*blocking, &r), -EAGAIN);
  EXPECT_EQ(asked, 2);

  // What the pen queues while asked is read at once.
  ts_.on_idle([&] { ts_.press_raw(TouchDriver::kNothing, 1, 2); });
  ASSERT_EQ(receive(*file_, &r), 16);
  EXPECT_EQ(r.event, 4u);
}

TEST_F(TouchTest, ReadHandsOutOneWholeRecordOrNone) {
  ts_.press_raw(TouchDriver::kPenDown, 1, 1);
  ts_.press_raw(TouchDriver::kPenUp, 2, 2);
  uint8_t buf[32];
  // A buffer one byte short is refused without using up a record, and the larger one below still
  // receives a single record of 16 bytes.
  EXPECT_EQ(file_->read(buf, 15), -EINVAL);
  EXPECT_EQ(ts_.pending(), 2u);
  EXPECT_EQ(file_->read(buf, 32), 16);
  EXPECT_EQ(ts_.pending(), 1u);
  EXPECT_EQ(buf[0], 1);
}

TEST_F(TouchTest, BatteryRequestFillsTwoLittleEndianBytes) {
  // In the Linux request layout this is direction read (0x40000000), size 2 (0x20000), type 'f'
  // (0x66) and number 14 (0x0E).
  static_assert(TouchDriver::kBatteryRequest == 0x4002660EUL, "battery request number");
  EXPECT_EQ(file_->ioctl_arg_size(TouchDriver::kBatteryRequest), 2u);
  struct Case {
    int16_t reading;
    uint8_t lo, hi;
  } cases[] = {{800, 0x20, 0x03}, {-2, 0xFE, 0xFF}, {32767, 0xFF, 0x7F}};
  for (const Case& c : cases) {
    ts_.set_battery(c.reading);
    // The third byte is a guard: it must still be 0xAA after the call.
    uint8_t arg[3] = {0xAA, 0xAA, 0xAA};
    ASSERT_EQ(file_->ioctl(TouchDriver::kBatteryRequest, arg), 0);
    EXPECT_EQ(arg[0], c.lo) << c.reading;
    EXPECT_EQ(arg[1], c.hi) << c.reading;
    EXPECT_EQ(arg[2], 0xAA) << "wrote past the 2-byte argument";
  }
  uint8_t arg[4] = {};
  // A neighbouring number, then the same number with size 4: the whole request word has to match,
  // not just its type and number.
  EXPECT_EQ(file_->ioctl(ioc::make(ioc::kRead, 'f', 15, 2), arg), -ENOTTY);
  EXPECT_EQ(file_->ioctl(ioc::make(ioc::kRead, 'f', 14, 4), arg), -ENOTTY);
}

// ------------------------------------------------------------------------ pen

struct CrossCase {
  int bpp, x, y;
};

void PrintTo(const CrossCase& c, std::ostream* os) {
  *os << c.bpp << "bpp_" << c.x << "_" << c.y;
}

class PenCross : public ::testing::TestWithParam<CrossCase> {};

TEST_P(PenCross, FindsTheTargetDrawn) {
  const CrossCase& c = GetParam();
  Panel panel;
  TouchDriver ts(panel);
  Framebuffer fb(c.bpp);
  Pen pen(ts, fb);
  clear(fb);
  // A cleared screen must give nothing; otherwise the match below could come from something other
  // than the cross.
  EXPECT_FALSE(pen.find_cross());
  cross(fb, c.x, c.y);
  auto found = pen.find_cross();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, c.x);
  EXPECT_EQ(found->second, c.y);
}

INSTANTIATE_TEST_SUITE_P(Targets, PenCross,
                         ::testing::Values(CrossCase{16, 15, 15}, CrossCase{16, 465, 136}, CrossCase{16, 240, 257},
                                           CrossCase{32, 15, 15}, CrossCase{32, 465, 136}, CrossCase{32, 240, 257},
                                           CrossCase{16, 5, 5}, CrossCase{32, 474, 266}));

// A cross counts only if both arms are exactly 11 pixels and meet in their middles. The cases each
// break one part of that: an arm missing, both arms 13 long, one arm 12 long, or the vertical arm
// one column off centre.
TEST(Pen, StrokesThatAreNotTheCrossAreIgnored) {
  struct Case {
    const char* what;
    // The drawing lambdas capture nothing, so they convert to plain function pointers.
    void (*draw)(Framebuffer&);
  } cases[] = {
      {"horizontal stroke of 11", [](Framebuffer& fb) { hline(fb, 100, 110, 50); }},
      {"vertical stroke of 11", [](Framebuffer& fb) { vline(fb, 100, 50, 60); }},
      {"long arms",
       [](Framebuffer& fb) {
         hline(fb, 94, 106, 50);
         vline(fb, 100, 44, 56);
       }},
      {"one arm too long",
       [](Framebuffer& fb) {
         hline(fb, 95, 105, 50);
         vline(fb, 100, 45, 56);
       }},
      {"arms crossing off centre",
       [](Framebuffer& fb) {
         hline(fb, 95, 105, 50);
         vline(fb, 101, 45, 55);
       }},
  };
  for (const Case& c : cases) {
    for (int bpp : {16, 32}) {
      Panel panel;
      TouchDriver ts(panel);
      Framebuffer fb(bpp);
      Pen pen(ts, fb);
      clear(fb);
      c.draw(fb);
      EXPECT_FALSE(pen.find_cross()) << c.what << " at " << bpp;
    }
  }
}

TEST(Pen, FindsTheCrossBesideOtherStrokes) {
  Panel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  Pen pen(ts, fb);
  clear(fb);
  // None of these strokes touches the cross, which covers columns 460 to 470 and rows 131 to 141;
  // the short one has the right length but no vertical arm.
  hline(fb, 0, 479, 100);
  vline(fb, 200, 0, 271);
  hline(fb, 300, 310, 20);
  cross(fb, 465, 136);
  auto found = pen.find_cross();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::make_pair(465, 136));
}

TEST(Pen, UnclearedSixteenBitScreenShowsNoCross) {
  // Fresh memory is all 0x0000, the ink itself: one big blot, no cross.
  Panel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  Pen pen(ts, fb);
  EXPECT_FALSE(pen.find_cross());
}

TEST(Pen, ScriptItemsParse) {
  Panel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  Pen pen(ts, fb);
  ASSERT_TRUE(pen.parse("cross:27,point:100:50:5,signal:15,point:-3:300:1"));
  // An empty script is valid and leaves the four items already parsed in place. Points off the
  // screen, such as (-3, 300), are accepted as well.
  ASSERT_TRUE(pen.parse(""));
  ASSERT_EQ(pen.script().size(), 4u);
  EXPECT_EQ(pen.script()[0].kind, Pen::Action::kCross);
  EXPECT_EQ(pen.script()[0].samples, 27);
  EXPECT_EQ(pen.script()[1].kind, Pen::Action::kPoint);
  EXPECT_EQ(pen.script()[1].x, 100);
  EXPECT_EQ(pen.script()[1].y, 50);
  EXPECT_EQ(pen.script()[1].samples, 5);
  EXPECT_EQ(pen.script()[2].kind, Pen::Action::kSignal);
  EXPECT_EQ(pen.script()[2].signal, 15);
  EXPECT_EQ(pen.script()[3].x, -3);
  EXPECT_EQ(pen.script()[3].y, 300);
}

// Refusal must leave the script empty even when an earlier item was good, as in "cross:3,bogus".
// Each string gets a new pen, so nothing carries over from one to the next.
TEST(Pen, MalformedScriptsAreRefusedWhole) {
  const char* bad[] = {
      "cross",         "cross:",      "cross:0",           "cross:-1", "cross:x",
      "cross:5:1",     "cross: 5",    "cross:5 ",          "cross:+5", "point:1:2",
      "point:1:2:0",   "point:a:2:3", "point:1:2:3:4",     "signal:0", "signal:100000",
      "signal:",       "tap:1",       "cross:5,",          ",cross:5", "cross:5,,x",
      "cross:3,bogus", "CROSS:3",     "cross:99999999999",
  };
  for (const char* s : bad) {
    Panel panel;
    TouchDriver ts(panel);
    Framebuffer fb(16);
    Pen pen(ts, fb);
    EXPECT_FALSE(pen.parse(s)) << s;
    EXPECT_TRUE(pen.script().empty()) << s;
  }
}

// The pen refers to the driver and the framebuffer, so it is declared after both and destroyed
// before them.
class PenTest : public ::testing::Test {
 protected:
  Panel panel_{Panel::factory()};
  TouchDriver ts_{panel_};
  Framebuffer fb_{16};
  Pen pen_{ts_, fb_};
  std::unique_ptr<File> file_ = open_node(ts_, O_RDWR | O_NONBLOCK);

  // Reads until no record is left. Every read on an empty queue also wakes the pen, so one call
  // runs the script on until it has to wait for a cross or is finished.
  std::vector<Record> drain() {
    std::vector<Record> out;
    Record r;
    while (receive(*file_, &r) == 16) out.push_back(r);
    return out;
  }
};

TEST_F(PenTest, PressIsOneDownThenMovesThenOneUp) {
  send(*file_, kBuiltInMatrix, 1);
  for (int samples : {1, 5}) {
    pen_.add(Pen::Action{Pen::Action::kPoint, samples, 15, 15, 0});
    std::vector<Record> recs = drain();  // the first empty read wakes the pen
    // A press of n samples gives n + 1 records, since the pen-up comes on top: 1 gives down and
    // up; 5 gives down, four moves and up.
    ASSERT_EQ(recs.size(), size_t(samples) + 1) << samples;
    for (size_t i = 0; i < recs.size(); ++i) {
      uint32_t want = i == 0 ? 1u : i + 1 == recs.size() ? 3u : 2u;
      EXPECT_EQ(recs[i].event, want) << i;
      EXPECT_EQ(recs[i].x, 61u);
      EXPECT_EQ(recs[i].y, 113u);
    }
  }
  EXPECT_EQ(pen_.pressed().size(), 2u);
  // With both actions done, step() reports that nothing is left to do.
  EXPECT_FALSE(pen_.step());
}

TEST_F(PenTest, CrossActionWaitsForTheCrossThenPressesItsCentre) {
  send(*file_, kBuiltInMatrix, 0);
  TempDir dir;
  pen_.set_shot_dir(dir.path());
  ASSERT_TRUE(pen_.parse("cross:2,cross:1"));
  clear(fb_);

  // There is no cross on the screen yet, so the pen has to keep its first action for later instead
  // of skipping it.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(pen_.pressed().empty());

  // As the tool does: the pen-up is handled, and the next cross drawn,
  // before the next read wakes the pen again.
  size_t want = 3;
  for (const Sample& s : {kBuiltIn[1], kBuiltIn[2]}) {
    clear(fb_);
    cross(fb_, s.x, s.y);
    std::vector<Record> recs;
    Record r;
    // Stops at the pen-up instead of draining: one more read would wake the pen while the old
    // cross is still drawn, and the second action would press that one. The limit of 10 keeps a
    // faulty pen from looping forever.
    while (recs.size() < 10 && receive(*file_, &r) == 16) {
      recs.push_back(r);
      if (r.event == TouchDriver::kPenUp) break;
    }
    EXPECT_EQ(recs.size(), want--);
    for (const Record& rec : recs) {
      EXPECT_EQ(rec.x >> 16, uint32_t(s.x));
      EXPECT_EQ(rec.y >> 16, uint32_t(s.y));
    }
  }
  ASSERT_EQ(pen_.pressed().size(), 2u);
  EXPECT_EQ(pen_.pressed()[0], std::make_pair(465, 136));
  EXPECT_EQ(pen_.pressed()[1], std::make_pair(240, 257));

  ASSERT_EQ(pen_.shots().size(), 2u);
  // File names count from 1 while the list counts from 0.
  EXPECT_EQ(pen_.shots()[1], dir.path() + "/target-2.png");
  Image png;
  ASSERT_TRUE(read_png(pen_.shots()[0], &png));
  EXPECT_EQ(png.at(465, 136), 0x000000u);
  // The second centre is still background here, so the picture was taken at the time of the first
  // press and not at the end.
  EXPECT_EQ(png.at(240, 257), 0x00FF00u) << "the first shot shows only the first cross";
}

TEST_F(PenTest, RecordCountFollowsTheScript) {
  clear(fb_);
  cross(fb_, 15, 15);
  ASSERT_TRUE(pen_.parse("cross:27,point:100:50:3"));
  // One drain runs both actions: 27 samples plus a pen-up, then 3 plus a pen-up, 32 records in
  // all.
  EXPECT_EQ(drain().size(), 28u + 4u);
}

// A signal handler may portably write to this type, and volatile makes the test read it afresh
// after the signal.
volatile std::sig_atomic_t g_signalled = 0;

TEST_F(PenTest, SignalActionRaisesIt) {
  g_signalled = 0;
  // The previous handler is kept in old and put back at the end, so later tests in the process do
  // not inherit this one.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = [](int s) { g_signalled = s; };
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ASSERT_TRUE(pen_.parse("signal:" + std::to_string(SIGUSR1)));
  Record r;
  // The signal action runs inside this read but queues no record, so the read still comes back
  // empty.
  EXPECT_EQ(receive(*file_, &r), -EAGAIN);
  EXPECT_EQ(g_signalled, SIGUSR1);
  EXPECT_EQ(ts_.pending(), 0u);
  EXPECT_TRUE(pen_.pressed().empty());
  EXPECT_FALSE(pen_.step());
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Pen, GoneFromTheDriverOnceDestroyed) {
  Panel panel;
  TouchDriver ts(panel);
  Framebuffer fb(16);
  {
    // The inner scope ends the pen before the driver is read. Its destructor must detach it from
    // the driver, or the empty read below would call into a destroyed object; the unplayed action
    // must leave no record behind.
    Pen pen(ts, fb);
    pen.add(Pen::Action{Pen::Action::kPoint, 1, 10, 10, 0});
  }
  auto f = open_node(ts, O_RDWR | O_NONBLOCK);
  Record r;
  EXPECT_EQ(receive(*f, &r), -EAGAIN);
  EXPECT_EQ(ts.pending(), 0u);
}

}  // namespace
}  // namespace vboard
