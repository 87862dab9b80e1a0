/*
 * Checks the drawing functions pixel by pixel on a framebuffer held in memory. Each test builds a
 * FakeFb, which points the tool's global framebuffer state at its own buffer, fills it with a
 * background, draws, and compares the resulting pixels or raw bytes. Tests that need an offset or
 * a shorter mapping change the globals after building the FakeFb, because its constructor sets
 * them.
 */
#include <cstring>
#include <vector>

#include "fixture.h"

namespace {

// The low 16 bits are zero, so at 16 bpp ink reads back as 0x0000, distinct from kBlank16.
constexpr uint32_t kInk = 0xFF000000;
constexpr uint16_t kBlank16 = 0xFFFF;

using DrawTest = TouchcalTest;

TEST_F(DrawTest, LinesSetExactlyTheirPixels) {
  struct Case {
    Pixel a;
    Pixel b;
    PixelSet want;
  };
  const Case cases[] = {
      // Horizontal: the right end is never drawn.
      {{10, 20}, {15, 20}, {{10, 20}, {11, 20}, {12, 20}, {13, 20}, {14, 20}}},
      // Vertical: both ends.
      {{10, 20}, {10, 25}, {{10, 20}, {10, 21}, {10, 22}, {10, 23}, {10, 24}, {10, 25}}},
      {{7, 7}, {7, 7}, {{7, 7}}},
      // Shallow, y growing and falling.
      {{0, 0}, {5, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
      {{0, 2}, {5, 0}, {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 0}, {5, 0}}},
      // Steep, y growing and falling.
      {{0, 0}, {1, 4}, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}}},
      {{0, 4}, {1, 0}, {{1, 0}, {1, 1}, {0, 2}, {0, 3}, {0, 4}}},
      {{0, 5}, {2, 0}, {{2, 0}, {2, 1}, {1, 2}, {1, 3}, {0, 4}, {0, 5}}},
      // Diagonals.
      {{0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {{0, 3}, {3, 0}, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
  };
  FakeFb fb(32, 32, 16);
  for (const Case& c : cases) {
    // Both directions must give the same set: from (15, 20) to (10, 20) the horizontal line still
    // lacks x = 15, so the end left out is the right one, not the last one.
    for (const bool reversed : {false, true}) {
      const Pixel from = reversed ? c.b : c.a;
      const Pixel to = reversed ? c.a : c.b;
      SCOPED_TRACE(testing::Message() << "(" << from.first << ", " << from.second << ") to (" << to.first << ", "
                                      << to.second << ")");
      fb.Fill(kBlank16);
      DrawLine(static_cast<int16_t>(from.first), static_cast<int16_t>(from.second), static_cast<int16_t>(to.first),
               static_cast<int16_t>(to.second), kInk);
      EXPECT_EQ(fb.PixelsEqualTo(0x0000), c.want);
    }
  }
}

TEST_F(DrawTest, CrossCoversElevenByElevenArms) {
  FakeFb fb(32, 32, 16);
  fb.Fill(kBlank16);
  Draw_cali_position(15, 15);
  PixelSet want;
  for (int i = 10; i <= 20; ++i) {
    want.insert({i, 15});
    want.insert({15, i});
  }
  // Two arms of 11 pixels share the centre: 11 + 11 - 1 = 21.
  ASSERT_EQ(want.size(), 21u);
  EXPECT_EQ(fb.PixelsEqualTo(0x0000), want);
}

TEST_F(DrawTest, InkIsTheLowHalfAtSixteenBitsAndWholeAtThirtyTwo) {
  {
    FakeFb fb(8, 8, 16);
    fb.Fill(kBlank16);
    PutPixel(3, 2, kInk);
    EXPECT_EQ(fb.At(3, 2), 0x0000u);
    EXPECT_EQ(fb.PixelsEqualTo(kBlank16).size(), 63u) << "one pixel of two bytes changed";
  }
  {
    FakeFb fb(8, 8, 32);
    fb.Fill(0x11111111);
    PutPixel(3, 2, kInk);
    EXPECT_EQ(fb.At(3, 2), kInk);
    EXPECT_EQ(fb.PixelsEqualTo(0x11111111).size(), 63u);
  }
}

TEST_F(DrawTest, OffsetsMoveThePixel) {
  FakeFb fb(8, 8, 16);
  fb.Fill(kBlank16);
  vinfo.xoffset = 2;
  vinfo.yoffset = 3;
  PutPixel(1, 1, kInk);
  EXPECT_EQ(fb.PixelsEqualTo(0x0000), PixelSet({{3, 4}}));
}

TEST_F(DrawTest, ClearFillsThePanelInTheDepthsColour) {
  struct Case {
    uint32_t bpp;
    uint32_t color;
  };
  for (const Case& c : {Case{16, 0x07E0}, Case{32, 0xFFFDFDFD}}) {
    SCOPED_TRACE(c.bpp);
    FakeFb fb(480, 272, c.bpp);
    // Differs from both clear colours, so a pixel the clear misses lowers the count.
    fb.Fill(0x12345678);
    Clear_Screen();
    EXPECT_EQ(fb.PixelsEqualTo(c.color).size(), 480u * 272u);
    EXPECT_TRUE(fb.GuardIntact());
  }
}

// A mapping of 8x4 pixels at 16 bpp (64 bytes), guard bytes behind it.
TEST_F(DrawTest, PixelsOutsideTheMappingAreDropped) {
  struct Case {
    const char* name;
    uint32_t xoffset;
    uint32_t x;
    uint32_t y;
  };
  // A row is 8 * 2 = 16 bytes, so row 4 starts at byte 64, just past the end. In 32 bits,
  // 0x80000000 * 2 and 0x10000000 * 16 both wrap to 0, and (1 + 0x80000000) * 2 wraps to 2.
  const Case cases[] = {
      {"first row past the end", 0, 0, 4},
      {"far away", 0, 0xFFFFFFFF, 0xFFFFFFFF},
      // Each of these lands on byte 0 or 2 if the location wraps at 32 bits.
      {"x times depth wraps", 0, 0x80000000, 0},
      {"x plus offset wraps", 0x80000000, 1, 0},
      {"y times line wraps", 0, 0, 0x10000000},
  };
  FakeFb fb(8, 4, 16);
  fb.Fill(kBlank16);
  const std::vector<uint8_t> before = fb.Bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vinfo.xoffset = c.xoffset;
    PutPixel(c.x, c.y, kInk);
    EXPECT_EQ(fb.Bytes(), before);
  }
  // With the offset gone, (7, 3) is at byte 3 * 16 + 7 * 2 = 62, the last two of 64.
  vinfo.xoffset = 0;

  // The last pixel of the mapping is still drawn.
  PutPixel(7, 3, kInk);
  EXPECT_EQ(fb.At(7, 3), 0x0000u);
  EXPECT_TRUE(fb.GuardIntact());
}

TEST_F(DrawTest, PixelStraddlingTheEndIsDropped) {
  // 4x2 at 32 bpp, but only 30 bytes mapped: the last pixel would need two
  // bytes beyond the mapping.
  FakeFb fb(4, 2, 32);
  fb.Fill(0x11111111);
  // Pixel (3, 1) starts at byte 16 + 12 = 28 and needs bytes up to 31, while (2, 1) ends at byte
  // 27 and fits. The buffer itself still has all 32 bytes, so a stray write would show in the
  // comparison.
  screensize = 30;
  const std::vector<uint8_t> before = fb.Bytes();
  PutPixel(3, 1, kInk);
  EXPECT_EQ(fb.Bytes(), before);
  PutPixel(2, 1, kInk);
  EXPECT_EQ(fb.At(2, 1), kInk);
}

TEST_F(DrawTest, ClearKeepsToASmallerMapping) {
  FakeFb fb(8, 4, 16);
  fb.Fill(kBlank16);
  Clear_Screen();
  EXPECT_EQ(fb.PixelsEqualTo(0x07E0).size(), 32u);
  EXPECT_TRUE(fb.GuardIntact());
}

}  // namespace
