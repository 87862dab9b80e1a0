// The video driver through its node face: the requests without data, the
// 20-byte focus and gamma records, and the one-byte mode read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "support.h"
#include "vboard/le.h"
#include "vboard/video.h"

namespace vboard {
namespace {

using namespace test;

class VideoModel : public ::testing::Test {
 protected:
  std::shared_ptr<VideoDriver> video_ = std::make_shared<VideoDriver>();
  std::unique_ptr<File> file_ = open_node(video_->node());
};

TEST_F(VideoModel, RequestsWithoutDataSwitchThePanelAndTheMode) {
  EXPECT_EQ(file_->ioctl(VideoDriver::kLcdPowerOff, nullptr), 0);
  EXPECT_FALSE(video_->lcd_on());
  EXPECT_EQ(file_->ioctl(VideoDriver::kLcdPowerOn, nullptr), 0);
  EXPECT_TRUE(video_->lcd_on());
  // Numbers 11 to 15 select modes 0, 9, 10, 13 and 14; backwards, so each
  // one is seen to change the mode.
  for (int i = 4; i >= 0; --i) {
    EXPECT_EQ(file_->ioctl(VideoDriver::kModeRequests[i], nullptr), 0);
    EXPECT_EQ(video_->mode(), VideoDriver::kModes[i]) << i;
  }
  // Number 10 is no mode.
  ASSERT_EQ(file_->ioctl(VideoDriver::kModeRequests[3], nullptr), 0);
  EXPECT_EQ(file_->ioctl(ioc::make(ioc::kNone, 't', 10, 0), nullptr), -ENOTTY);
  EXPECT_EQ(video_->mode(), 13);
  EXPECT_TRUE(video_->lcd_on());
}

TEST_F(VideoModel, RecordsAreFiveSignedLittleEndianWords) {
  const VideoDriver::Values focus{3, -4, 0, INT32_MIN, INT32_MAX}, gamma{1, 2, -1, 0x01020304, 3};
  for (bool is_focus : {true, false}) {
    const VideoDriver::Values& v = is_focus ? focus : gamma;
    uint8_t record[20];
    for (size_t i = 0; i < v.size(); ++i) le::put32(record + 4 * i, uint32_t(v[i]));
    EXPECT_EQ(file_->ioctl(is_focus ? VideoDriver::kMoveFocus : VideoDriver::kGamma, record), 0);
    EXPECT_EQ(file_->ioctl(is_focus ? VideoDriver::kMoveFocus : VideoDriver::kGamma, nullptr), -EFAULT);
  }
  EXPECT_EQ(video_->focus(), focus);
  EXPECT_EQ(video_->gamma(), gamma);
}

TEST_F(VideoModel, ReadDeliversTheModesLowByte) {
  video_->set_mode(0x1FE);
  uint8_t buf[4] = {0, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(file_->read(buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 0xFE);
  EXPECT_EQ(buf[1], 0xAA);
  EXPECT_EQ(file_->read(buf, 0), 0);
}

}  // namespace
}  // namespace vboard
