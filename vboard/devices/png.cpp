/*
 * Turns RGB pixels into PNG bytes and back using stored deflate blocks, so nothing is compressed.
 * Writing puts a zero filter byte before each row, wraps the rows in a zlib stream and that in
 * checksummed chunks; reading undoes these layers in reverse order and gives up at the first check
 * that fails. The reader takes only 8-bit RGB without interlace or row filters.
 */
#include "vboard/png.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vboard/le.h"

namespace vboard {

namespace {

// The complements on entry and exit cancel between calls, so passing an earlier result as crc
// continues that checksum over more bytes.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char type[5], const std::vector<uint8_t>& data) {
  put_be32(out, uint32_t(data.size()));
  // Marks the spot after the length, because the CRC covers the type and the data but not the
  // length.
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32(out.data() + start, out.size() - start));
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    // Reducing at each step keeps both sums below 65521, so each fits its 16-bit half of the
    // result. A single byte 5 gives a = 6 and b = 6, hence 0x00060006.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace

std::vector<uint8_t> encode_png(int width, int height, const uint8_t* rgb) {
  // Filter byte 0 before each row, then zlib with stored blocks of at most
  // 65535 bytes and the Adler-32 of the raw data.
  std::vector<uint8_t> raw;
  size_t row = size_t(width) * 3;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb + size_t(y) * row, rgb + size_t(y + 1) * row);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  // 70000 raw bytes make two blocks, 65535 and 4465 long. An image without rows still gets one
  // empty block, since the stream needs one with the final bit set.
  for (size_t pos = 0; pos < raw.size() || pos == 0; pos += 65535) {
    size_t len = std::min<size_t>(65535, raw.size() - pos);
    // A stored block's header: the final-block bit, then its length and
    // the length's complement, little-endian.
    uint8_t header[5] = {uint8_t(pos + len >= raw.size() ? 1 : 0)};
    le::put16(header + 1, uint16_t(len));
    le::put16(header + 3, uint16_t(~len));
    z.insert(z.end(), header, header + sizeof header);
    z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + len));
    if (raw.empty()) break;
  }
  put_be32(z, adler32(raw));

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, uint32_t(width));
  put_be32(ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

bool write_png(const std::string& path, int width, int height, const uint8_t* rgb) {
  std::vector<uint8_t> png = encode_png(width, height, rgb);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // Closing comes first so that the file is closed even after a short write, and an error in
  // flushing the last bytes counts as failure.
  return std::fclose(f) == 0 && ok;
}

bool read_png(const std::string& path, Image* out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (d.size() < 8 || std::memcmp(d.data(), sig, 8) != 0) return false;
  std::vector<uint8_t> z;
  bool header = false, end = false;
  size_t pos = 8;
  while (!end && pos + 12 <= d.size()) {
    uint32_t len = be32(&d[pos]);
    // The loop condition guarantees the 12 bytes of length, type and CRC, so this subtraction
    // cannot wrap.
    if (len > d.size() - pos - 12) return false;
    const uint8_t* type = &d[pos + 4];
    const uint8_t* body = type + 4;
    if (crc32(type, len + 4) != be32(body + len)) return false;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      const uint8_t want[5] = {8, 2, 0, 0, 0};  // 8-bit RGB, no interlace
      if (len != 13 || std::memcmp(body + 8, want, 5) != 0) return false;
      out->width = be32(body);
      out->height = be32(body + 4);
      header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      z.insert(z.end(), body, body + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      end = true;
    }
    pos += 12 + size_t(len);
  }
  if (!header || !end || pos != d.size()) return false;
  if (z.size() < 6 || (z[0] & 0x0F) != 8 || ((z[0] << 8) | z[1]) % 31 != 0) return false;

  std::vector<uint8_t> raw;
  size_t at = 2;
  for (bool last = false; !last;) {
    // A stored block ends on a byte boundary, so the next block's header starts at a whole byte.
    if (at + 5 > z.size() || ((z[at] >> 1) & 3) != 0) return false;
    last = z[at] & 1;
    const unsigned len = le::u16(&z[at + 1]), nlen = le::u16(&z[at + 3]);
    if ((len ^ 0xFFFF) != nlen || at + 5 + len > z.size()) return false;
    raw.insert(raw.end(), z.begin() + long(at + 5), z.begin() + long(at + 5 + len));
    at += 5 + len;
  }
  if (at + 4 != z.size() || be32(&z[at]) != adler32(raw)) return false;

  size_t row = size_t(out->width) * 3;
  // Each row is one byte longer than its pixels: a 2x2 image needs 2 * 7 = 14 bytes.
  if (raw.size() != size_t(out->height) * (row + 1)) return false;
  out->rgb.clear();
  for (size_t y = 0; y < out->height; ++y) {
    const uint8_t* r = &raw[y * (row + 1)];
    if (r[0] != 0) return false;
    out->rgb.insert(out->rgb.end(), r + 1, r + 1 + row);
  }
  return true;
}

}  // namespace vboard
