// The touch driver link, with a pipe standing in for /dev/ts: records are
// written into one end and ts_drv reads the other, non-blocking like the
// device.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"

namespace {

// Checks how ts_drv_read turns the driver's 16-byte records into pen events and how
// ts_drv_set_mode writes the matrix back to it. The fixture opens a pipe and makes its read end
// ts_drv; Send queues records and Read takes them off one by one, catching what is printed.
// sMatrix.Sampling_mode picks which bits of a word are the position. pen_up_pos carries the last
// position from one record to the next, so the order of the records matters.
constexpr uint32_t kPenDown = 1;
constexpr uint32_t kPenMove = 2;
constexpr uint32_t kPenUp = 3;

// x word: 291 in bits 0-11, 240 in bits 16-31, and noise in bits 12-15 that
// neither mode may let through. Same for y with 77 and 136.
constexpr uint32_t kXWord = (240u << 16) | 0xA000u | 291u;
// Raw mode keeps the low 12 bits: 0x504D & 0xFFF = 0x04D = 77. Calibrated mode takes the upper
// half, 136. With the noise let through, raw y would read 20557.
constexpr uint32_t kYWord = (136u << 16) | 0x5000u | 77u;

const TS_DRV_PARAM kUntouched = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};

class TouchLinkTest : public TouchcalTest {
 protected:
  void SetUp() override {
    TouchcalTest::SetUp();
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    ts_drv = fds_[0];
  }
  void TearDown() override {
    CloseWriter();
    // Closed by its own descriptor and not through ts_drv, which a test may have pointed
    // elsewhere.
    close(fds_[0]);
    TouchcalTest::TearDown();
  }

  void Send(uint32_t event, uint32_t x, uint32_t y) {
    const TS_DRV_PARAM rec = {event, x, y, 0x1234};
    SendBytes(&rec, sizeof rec);
  }
  void SendBytes(const void* bytes, size_t n) { ASSERT_EQ(write(fds_[1], bytes, n), static_cast<ssize_t>(n)); }
  void CloseWriter() {
    // -1 marks the writer as closed, so TearDown can call this after a test did; a second close
    // could hit a descriptor number reused since.
    if (fds_[1] >= 0) {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }

  // One ts_drv_read into a record that starts out as kUntouched.
  uint16_t Read(TS_DRV_PARAM* out, std::string* printed = nullptr) {
    *out = kUntouched;
    uint16_t got = 0;
    const std::string text = Printed([&] { got = ts_drv_read(out); });
    if (printed != nullptr) {
      *printed = text;
    }
    return got;
  }

  static void ExpectUntouched(const TS_DRV_PARAM& rec) {
    EXPECT_EQ(rec.event, kUntouched.event);
    EXPECT_EQ(rec.x, kUntouched.x);
    EXPECT_EQ(rec.y, kUntouched.y);
  }

  int fds_[2] = {-1, -1};
};

TEST_F(TouchLinkTest, DownAndMoveAreDecodedByMode) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t event;
    uint32_t want_event;
    int32_t want_x;
    int32_t want_y;
  };
  const Case cases[] = {
      {"raw down", 1, kPenDown, kPenDown, 291, 77},
      {"raw move reported as down", 1, kPenMove, kPenDown, 291, 77},
      {"calibrated down", 0, kPenDown, kPenDown, 240, 136},
      {"calibrated move", 0, kPenMove, kPenMove, 240, 136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sMatrix.Sampling_mode = c.mode;
    Send(c.event, kXWord, kYWord);
    TS_DRV_PARAM out;
    std::string printed;
    ASSERT_EQ(Read(&out, &printed), 1);
    EXPECT_EQ(out.event, c.want_event);
    EXPECT_EQ(out.x, static_cast<uint32_t>(c.want_x));
    EXPECT_EQ(out.y, static_cast<uint32_t>(c.want_y));
    EXPECT_EQ(pen_up_pos.x, c.want_x);
    EXPECT_EQ(pen_up_pos.y, c.want_y);
    // Besides pen_up_pos, each mode keeps its position in a variable of its own.
    const POINT& kept = c.mode != 0 ? raw_data : real_pos;
    EXPECT_EQ(kept.x, c.want_x);
    EXPECT_EQ(kept.y, c.want_y);
    EXPECT_EQ(printed, "");
  }
}

TEST_F(TouchLinkTest, PenUpBeforeAnyPositionIsAtOrigin) {
  // Both halves of a word hold the same number, so either mode would decode (300, 200); the origin
  // has to come from pen_up_pos.
  Send(kPenUp, (300u << 16) | 300u, (200u << 16) | 200u);
  TS_DRV_PARAM out;
  ASSERT_EQ(Read(&out), 1);
  EXPECT_EQ(out.event, kPenUp);
  EXPECT_EQ(out.x, 0u);
  EXPECT_EQ(out.y, 0u);
}

TEST_F(TouchLinkTest, PenUpRepeatsTheLastPositionInEitherMode) {
  for (uint8_t mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "calibrated" : "raw");
    sMatrix.Sampling_mode = mode;
    Send(kPenDown, (7u << 16) | 7u, (9u << 16) | 9u);
    Send(kPenMove, (100u << 16) | 100u, (50u << 16) | 50u);
    Send(kPenUp, (300u << 16) | 300u, (200u << 16) | 200u);
    TS_DRV_PARAM out;
    // One Read per record: the down at (7, 9), the move to (100, 50), then the pen-up, whose own
    // (300, 200) is ignored.
    ASSERT_EQ(Read(&out), 1);
    ASSERT_EQ(Read(&out), 1);
    ASSERT_EQ(Read(&out), 1);
    EXPECT_EQ(out.event, kPenUp);
    EXPECT_EQ(out.x, 100u);
    EXPECT_EQ(out.y, 50u);
  }
}

TEST_F(TouchLinkTest, OtherIdsAreNoEvent) {
  struct Case {
    uint32_t event;
    const char* printed;
  };
  const Case cases[] = {
      {4, ""},
      {0, "ts_drv_read : Unknown Event..!! event id [0]"},
      {7, "ts_drv_read : Unknown Event..!! event id [7]"},
  };
  sMatrix.Sampling_mode = 0;
  // Leaves a position that is neither zero nor the 99 sent below, so a stray update of pen_up_pos
  // would show.
  Send(kPenDown, 10u << 16, 20u << 16);
  TS_DRV_PARAM out;
  ASSERT_EQ(Read(&out), 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Send(c.event, 99u << 16, 99u << 16);
    std::string printed;
    EXPECT_EQ(Read(&out, &printed), 0);
    EXPECT_EQ(printed, c.printed);
    ExpectUntouched(out);
    EXPECT_EQ(pen_up_pos.x, 10);
    EXPECT_EQ(pen_up_pos.y, 20);
  }
}

TEST_F(TouchLinkTest, NothingOrPartOfARecordIsNoEvent) {
  TS_DRV_PARAM out;
  std::string printed;

  // Nothing pending: the non-blocking read fails.
  EXPECT_EQ(Read(&out, &printed), 0);
  ExpectUntouched(out);

  // Half a pen-down record: a whole one would be an event at (5, 6).
  sMatrix.Sampling_mode = 0;
  const TS_DRV_PARAM rec = {kPenDown, 5u << 16, 6u << 16, 0};
  SendBytes(&rec, 8);
  EXPECT_EQ(Read(&out, &printed), 0);
  ExpectUntouched(out);
  EXPECT_EQ(pen_up_pos.x, 0);
  EXPECT_EQ(pen_up_pos.y, 0);

  // End of file reads zero bytes.
  CloseWriter();
  EXPECT_EQ(Read(&out, &printed), 0);
  ExpectUntouched(out);
  EXPECT_EQ(printed, "");
}

// The driver record is the matrix as laid out in memory, little-endian, then
// the mode byte and three zero bytes.
TEST_F(TouchLinkTest, ModeChangeSendsTheWholeRecord) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
  // ts_drv_set_mode writes, so ts_drv gets the write end of a second pipe.
  ts_drv = out[1];
  ASSERT_EQ(setCalibrationMatrix(DisplaySample, Default_ScreenSample, &sMatrix), 0);
  const int32_t want[7] = {sMatrix.An, sMatrix.Bn, sMatrix.Cn, sMatrix.Dn, sMatrix.En, sMatrix.Fn, sMatrix.Divider};

  struct Case {
    uint8_t mode;
    uint8_t tail[4];
  };
  const Case cases[] = {{1, {0x01, 0, 0, 0}}, {0, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(ts_drv_set_mode(c.mode), 0);
    uint8_t rec[64];
    // Seven 4-byte words and 4 bytes for the mode make 32. The buffer is larger, so a longer
    // record would change the count.
    ASSERT_EQ(read(out[0], rec, sizeof rec), 32);
    for (int i = 0; i < 7; ++i) {
      // The top byte is cast first: shifted by 24 as an int, 0x80 or more would run into the sign
      // bit.
      const uint32_t word =
          rec[4 * i] | rec[4 * i + 1] << 8 | rec[4 * i + 2] << 16 | static_cast<uint32_t>(rec[4 * i + 3]) << 24;
      EXPECT_EQ(word, static_cast<uint32_t>(want[i])) << "word " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(rec + 28, rec + 32), std::vector<uint8_t>(c.tail, c.tail + 4));
  }
  close(out[0]);
  close(out[1]);
}

}  // namespace
