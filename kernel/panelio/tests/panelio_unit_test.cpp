// The ring and the classification, reached through the shim, and the take
// against a scan that lands in the middle of a read.
#include <string>
#include <vector>

#include "panelio_board.h"
#include "panelio_shim.h"

namespace panelio_test {
namespace {

class Ring : public Board {
 protected:
  void SetUp() override {
    load();
    h = open();  // the block; no scan runs unless the clock moves
  }
  int h = 0;
};

struct RingCase {
  unsigned append, take, append_again;
  unsigned pending, first;  // codes count the appends from 0
};

TEST_F(Ring, KeepsTheNewest4095InOrder) {
  const RingCase cases[] = {
      {1, 0, 0, 1, 0},          {4095, 0, 0, 4095, 0}, {4096, 0, 0, 4095, 1},
      {5000, 0, 0, 4095, 905},  {3000, 2000, 3000, 4000, 2000},
      {4095, 4095, 4095, 4095, 4095}, {10, 10, 0, 0, 0},
  };
  for (const RingCase& c : cases) {
    close(h);
    h = open();
    unsigned code = 0;
    for (unsigned i = 0; i < c.append; ++i) panelio_shim_save(1, code++);
    for (unsigned i = 0; i < c.take; ++i) {
      unsigned t, cd;
      ASSERT_EQ(panelio_shim_load(&t, &cd), 1);
    }
    for (unsigned i = 0; i < c.append_again; ++i) panelio_shim_save(1, code++);
    const std::string row = std::to_string(c.append) + "/" + std::to_string(c.take) + "/" + std::to_string(c.append_again);
    ASSERT_EQ(panelio_shim_pending(), c.pending) << row;
    for (unsigned i = 0; i < c.pending; ++i) {
      unsigned t = 0, cd = 0;
      ASSERT_EQ(panelio_shim_load(&t, &cd), 1) << row;
      ASSERT_EQ(cd, c.first + i) << row;
    }
    EXPECT_EQ(panelio_shim_pending(), 0u) << row;
  }
}

TEST_F(Ring, TheFirstRecordGoesToSlotOne) {
  panelio_shim_save(1, 8);
  EXPECT_EQ(panelio_shim_read_index(), 0u);
  EXPECT_EQ(panelio_shim_write_index(), 1u);
}

TEST_F(Ring, TakingFromAnEmptyRingLeavesTheRecordAlone) {
  unsigned type = 77, code = 88;
  EXPECT_EQ(panelio_shim_load(&type, &code), 0);
  EXPECT_EQ(type, 77u);
  EXPECT_EQ(code, 88u);
}

TEST_F(Ring, TheModifierMarksRecordsAsTheyAreStored) {
  panelio_shim_save(1, 8);
  panelio_shim_set_modifier(1);
  panelio_shim_save(2, 8);
  panelio_shim_save(1, 128);
  panelio_shim_set_modifier(0);
  panelio_shim_save(3, 8);
  EXPECT_EQ(drain(h), (Recs{{1, 8}, {2, 136}, {1, 128}, {3, 8}}));
}

TEST_F(Ring, KeyCheckClassifiesOneKey) {
  struct Case {
    unsigned mask, changed, down;
    unsigned type;  // 0: no record
  };
  const Case cases[] = {
      {8, 0x08, 0x08, 1}, {8, 0x08, 0x00, 3}, {8, 0x00, 0x08, 2}, {8, 0x00, 0x00, 0},
      // Other keys' bits do not matter.
      {1, 0x7E, 0x7F, 2}, {1, 0x7F, 0x7E, 3}, {64, 0x3F, 0x3F, 0}, {32, 0x20, 0x7F, 1},
  };
  for (const Case& c : cases) {
    panelio_shim_key_check(c.mask, c.changed, c.down);
    Recs got = drain(h);
    if (c.type == 0)
      EXPECT_TRUE(got.empty()) << c.mask << " " << c.changed << " " << c.down;
    else
      EXPECT_EQ(got, (Recs{{c.type, c.mask}})) << c.mask << " " << c.changed << " " << c.down;
  }
}

// A fresh board with the device open and its ring full: {9, 1000} to
// {9, 5094}.
struct FullRing {
  static constexpr unsigned kFirst = 1000, kPlaces = 4095;
  vboard::Soc soc;
  vkernel::Standalone box{&soc};
  vkernel::Kernel& k = box.kernel;
  const vkernel::ModuleRef mod = vk_module_panelio();
  int h = 0;
  FullRing() {
    EXPECT_EQ(k.load(mod), 0);
    h = k.chrdevs().open(kMajor, 0, O_RDWR);
    for (unsigned i = 0; i < kPlaces; ++i) panelio_shim_save(9, kFirst + i);
  }
};

// The ring is full with records 1000..5094; three keys are down, so the
// scan that falls due queues three records, dropping as many of the oldest
// as the ring has no room for. The scan is let in at each kernel call of a
// read of two records in turn (those made with interrupts enabled). If c
// records had been taken when it landed, it dropped 3 - c: the reader ends
// up with 1000 .. 1000+c-1, then 1003 onwards and the scan's records; a
// record being copied at that moment is delivered although the scan dropped
// it. Nothing else is lost or repeated, whatever the moment.
TEST(Take, IsHeldAgainstTheScanWhereverTheScanLands) {
  const Recs scan_records = {{1, 4}, {1, 1}, {1, 2}};
  const auto synthetic = [](unsigned from, unsigned to) {
    std::vector<unsigned> v;
    for (unsigned c = from; c < to; ++c) v.push_back(c);
    return v;
  };
  unsigned landings = 0, mid_copy = 0;
  for (unsigned n = 1;; ++n) {
    FullRing board;
    vkernel::Kernel& k = board.k;
    const int h = board.h;
    board.soc.set_keys(0x07);
    unsigned taken = 0;
    k.time().at_interrupt([&] { taken = panelio_shim_read_index(); });
    k.time().raise_clock(kScanTicks, n);

    uint8_t buf[2 * kRecordBytes];
    ssize_t got = k.chrdevs().read(h, buf, 2);
    if (k.time().interrupt_pending()) {  // the read made fewer than n calls
      k.time().advance(0);
      k.chrdevs().release(h);
      EXPECT_GE(n, 5u);
      break;
    }
    ++landings;
    ASSERT_EQ(got, 2) << "n=" << n;
    EXPECT_LE(panelio_shim_pending(), 4095u) << "n=" << n;
    Recs all = parse(buf, 2);
    std::vector<uint8_t> rest(4096 * kRecordBytes);
    ssize_t r = k.chrdevs().read(h, rest.data(), 4096);
    ASSERT_GE(r, 3) << "n=" << n;
    Recs more = parse(rest.data(), size_t(r));
    all.insert(all.end(), more.begin(), more.end());

    EXPECT_EQ(Recs(all.end() - 3, all.end()), scan_records) << "n=" << n;
    std::vector<unsigned> codes;
    for (auto it = all.begin(); it != all.end() - 3; ++it) {
      EXPECT_EQ(it->type, 9u) << "n=" << n;
      codes.push_back(it->code);
    }
    std::vector<unsigned> before = synthetic(1000, 1000 + taken), during = synthetic(1000, 1000 + taken + 1);
    for (unsigned c : synthetic(1003, 5095)) {
      before.push_back(c);
      during.push_back(c);
    }
    if (codes == during) ++mid_copy;
    EXPECT_TRUE(codes == before || codes == during) << "n=" << n << ", " << taken << " taken at the scan";
    k.chrdevs().release(h);
    EXPECT_EQ(k.unload(board.mod), 0);
    EXPECT_TRUE(k.violations().empty()) << "n=" << n << ": " << k.violations()[0];
    EXPECT_EQ(k.memory().live(), 0u);
  }
  EXPECT_GT(landings, 0u);
  EXPECT_GT(mid_copy, 0u) << "no landing fell between a peek and its take";
}

// A read stalls in the copy of a record while the scan goes once round the
// whole ring: 4096 records come in, each dropping the oldest, the record
// being copied first. The reader keeps what it copied, and the newest 4095
// stay queued: the read takes none of them unseen, although the ring's
// indices are back where they were when the copy began. The hook lands at
// each of the read's sleeping points in turn; one landing before the record
// is looked at simply finds the new records.
TEST(Take, AWholeLapOfDropsDuringOneCopyTakesNothingUnseen) {
  constexpr unsigned kOld = FullRing::kFirst, kNew = 6000, kPlaces = FullRing::kPlaces;
  unsigned mid_copy = 0;
  for (unsigned at = 1;; ++at) {
    FullRing board;
    vkernel::Kernel& k = board.k;
    const int h = board.h;
    bool ran = false;
    k.sched().at_next_sleep(
        [&] {
          ran = true;
          for (unsigned i = 0; i <= kPlaces; ++i) panelio_shim_save(9, kNew + i);
        },
        at);
    uint8_t one[kRecordBytes];
    const ssize_t got = k.chrdevs().read(h, one, 1);
    k.sched().at_next_sleep(nullptr, 0);
    if (ran) {
      ASSERT_EQ(got, 1) << "at sleep " << at;
      const unsigned first = parse(one, 1).at(0).code;
      if (first == kOld) ++mid_copy;
      // Mid-copy the reader got the oldest record, and the lap left
      // kNew+1 onwards; otherwise it took kNew+1 itself.
      const unsigned left_from = first == kOld ? kNew + 1 : kNew + 2;
      EXPECT_TRUE(first == kOld || first == kNew + 1) << "at sleep " << at << ": got " << first;
      std::vector<uint8_t> rest(4096 * kRecordBytes);
      const ssize_t r = k.chrdevs().read(h, rest.data(), 4096);
      ASSERT_EQ(r, ssize_t(kNew + kPlaces + 1 - left_from)) << "at sleep " << at;
      const Recs left = parse(rest.data(), size_t(r));
      for (size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i].code, left_from + i) << "at sleep " << at;
    }
    k.chrdevs().release(h);
    EXPECT_EQ(k.unload(board.mod), 0);
    EXPECT_TRUE(k.violations().empty()) << "at sleep " << at << ": " << k.violations()[0];
    if (!ran) break;
  }
  EXPECT_GT(mid_copy, 0u) << "no landing fell in the copy";
}

}  // namespace
}  // namespace panelio_test
