/*
 * Helpers behind the device model tests. The drawing calls all end in put, which stores pixels
 * straight into the framebuffer's memory, with colours picked by its current depth. The touch
 * calls turn a matrix into its little-endian record and a 16-byte answer back into four words.
 * open_node and send report failure through gtest, while receive leaves its result for the caller
 * to check.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "vboard/le.h"

namespace vboard::test {

std::unique_ptr<File> open_node(const std::shared_ptr<Device>& node, int flags) {
  int err = 0;
  std::unique_ptr<File> f = node->open(flags, &err);
  EXPECT_NE(f, nullptr) << "open failed: " << err;
  return f;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vboard-dev-XXXXXX";
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // On failure path_ stays empty, and the destructor then deletes nothing.
  if (::mkdtemp(name.data())) path_ = name.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void put(Framebuffer& fb, int x, int y, uint32_t colour) {
  uint8_t* p = fb.memory() + size_t(y) * fb.line_length() + size_t(x) * size_t(fb.bpp() / 8);
  if (fb.bpp() == 32) {
    std::memcpy(p, &colour, 4);
  } else {
    auto v = uint16_t(colour);
    std::memcpy(p, &v, 2);
  }
}

namespace {

uint32_t ink(const Framebuffer& fb) { return fb.bpp() == 32 ? kInk32 : kInk16; }

}  // namespace

void clear(Framebuffer& fb) {
  for (int y = 0; y < Framebuffer::kHeight; ++y)
    for (int x = 0; x < Framebuffer::kWidth; ++x) put(fb, x, y, fb.bpp() == 32 ? kClear32 : kClear16);
}

void hline(Framebuffer& fb, int x0, int x1, int y) {
  for (int x = x0; x <= x1; ++x) put(fb, x, y, ink(fb));
}

void vline(Framebuffer& fb, int x, int y0, int y1) {
  for (int y = y0; y <= y1; ++y) put(fb, x, y, ink(fb));
}

void cross(Framebuffer& fb, int x, int y) {
  // Nothing clips the arms, so the centre must lie at least 5 pixels inside every edge.
  hline(fb, x - 5, x + 5, y);
  vline(fb, x, y - 5, y + 5);
}

std::vector<uint8_t> matrix_bytes(const TsMatrix& m, uint8_t mode) {
  std::vector<uint8_t> b(32, 0);
  const int32_t v[7] = {m.An, m.Bn, m.Cn, m.Dn, m.En, m.Fn, m.Divider};
  for (size_t i = 0; i < 7; ++i) le::put32(&b[4 * i], uint32_t(v[i]));
  b[28] = mode;
  return b;
}

void send(File& f, const TsMatrix& m, uint8_t mode) {
  std::vector<uint8_t> b = matrix_bytes(m, mode);
  ASSERT_EQ(f.write(b.data(), b.size()), 32);
}

ssize_t receive(File& f, Record* r) {
  uint8_t b[16];
  ssize_t n = f.read(b, sizeof b);
  // A short or failed read leaves *r as it was.
  if (n == 16) *r = Record{le::u32(b), le::u32(b + 4), le::u32(b + 8), le::u32(b + 12)};
  return n;
}

}  // namespace vboard::test
