// What the model tests share: opening a model's node face as the node table
// does, a scratch directory, drawing on the framebuffer as the calibration
// tool does, and touch records both ways.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/device.h"
#include "vboard/fb.h"
#include "vboard/ts.h"

namespace vboard::test {

// A file on the node, as an open by the code under test gets it.
std::unique_ptr<File> open_node(const std::shared_ptr<Device>& node, int flags = O_RDWR);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- the screen
constexpr uint32_t kInk32 = 0xFF000000u, kClear32 = 0xFFFDFDFDu;
constexpr uint32_t kInk16 = 0x0000u, kClear16 = 0x07E0u;

// Stores a pixel the way the calibration tool does: the whole value at 32
// bpp, its low half otherwise.
void put(Framebuffer& fb, int x, int y, uint32_t colour);
void clear(Framebuffer& fb);
void hline(Framebuffer& fb, int x0, int x1, int y);
void vline(Framebuffer& fb, int x, int y0, int y1);
// The calibration target: two 11-pixel arms centred on (x, y).
void cross(Framebuffer& fb, int x, int y);

// ---- the touch driver
struct Record {
  uint32_t event, x, y, batt;
};
// The 32-byte calibration record of the matrix in the given mode.
std::vector<uint8_t> matrix_bytes(const TsMatrix& m, uint8_t mode);
void send(File& f, const TsMatrix& m, uint8_t mode);
// One read of a 16-byte record; its result, and the record when it is one.
ssize_t receive(File& f, Record* r);

struct Sample {
  int x, y, rx, ry;
};
// The device's built-in calibration samples on its three targets.
constexpr Sample kBuiltIn[] = {{15, 15, 61, 113}, {465, 136, 967, 523}, {240, 257, 512, 931}};
// The matrix the calibration tool computes from the built-in samples.
constexpr TsMatrix kBuiltInMatrix{275850, 900, -8585580, -242, 164681, -10251221, 556198, 0};

}  // namespace vboard::test
