// The module on a fresh virtual board, and its records as a reader sees them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "vboard/soc.h"
#include "vkernel/kernel.h"

// Gives each test a fresh virtual board, loads the module on it, moves virtual time to run scans
// and turns the bytes of a read into type and code pairs. load() comes before open(), since
// loading registers the major. TearDown closes and unloads what is left, then fails the test on a
// violation, bus fault, live allocation or pending timer.
VK_DECLARE_MODULE(panelio)

namespace panelio_test {

constexpr unsigned kMajor = 250;
constexpr unsigned kScanTicks = 10;
constexpr size_t kRecordBytes = 8;

struct Rec {
  unsigned type, code;
  bool operator==(const Rec& o) const { return type == o.type && code == o.code; }
};
inline std::ostream& operator<<(std::ostream& os, const Rec& r) { return os << "{" << r.type << ", " << r.code << "}"; }
using Recs = std::vector<Rec>;

// Little-endian type and code; the reserved bytes must be zero.
inline Recs parse(const uint8_t* bytes, size_t records) {
  Recs out;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t* b = bytes + i * kRecordBytes;
    EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0) << "reserved bytes of record " << i;
    // Bytes 01 00 88 00 give {1, 136}: key 8 pressed with the modifier down.
    out.push_back(Rec{unsigned(b[0] | b[1] << 8), unsigned(b[2] | b[3] << 8)});
  }
  return out;
}

class Board : public ::testing::Test {
 protected:
  void TearDown() override {
    // Files go first: unload returns -EBUSY while one is open.
    for (int h : open_) k.chrdevs().release(h);
    if (k.loaded(mod)) {
      EXPECT_EQ(k.unload(mod), 0);
    }
    for (const std::string& v : k.violations()) ADD_FAILURE() << "kernel: " << v;
    for (const std::string& f : soc.faults()) ADD_FAILURE() << "bus: " << f;
    EXPECT_EQ(k.memory().live(), 0u);
    EXPECT_EQ(k.time().pending_timers(), 0u);
  }

  void load() { ASSERT_EQ(k.load(mod), 0); }

  int open() {
    int h = k.chrdevs().open(kMajor, 0, O_RDWR | O_NONBLOCK);
    if (h > 0) open_.push_back(h);
    return h;
  }

  int close(int h) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == h) {
        // Forgotten here, or TearDown would release it a second time.
        open_.erase(it);
        break;
      }
    }
    return k.chrdevs().release(h);
  }

  // Everything pending, oldest first.
  Recs drain(int h) {
    std::vector<uint8_t> buf(4096 * kRecordBytes);
    // The count is in records; the ring holds at most 4095, so one read empties it.
    ssize_t n = k.chrdevs().read(h, buf.data(), 4096);
    EXPECT_GE(n, 0);
    return n > 0 ? parse(buf.data(), static_cast<size_t>(n)) : Recs{};
  }

  void scan() { k.time().advance(kScanTicks); }

  // Declared before box_, which takes its address.
  vboard::Soc soc;
  vkernel::Standalone box_{&soc};
  vkernel::Kernel& k = box_.kernel;
  const vkernel::ModuleRef mod = vk_module_panelio();

 private:
  std::vector<int> open_;
};

}  // namespace panelio_test
