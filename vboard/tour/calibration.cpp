// Tour step: touchcal on a skewed, noisy panel that the factory calibration
// does not fit, pressed by the pen wherever the cross appears.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tour.h"
#include "vboard/run.h"

namespace {

// Builds the value byte by byte, so the host's byte order does not matter. Each byte is made
// unsigned first, because shifting a byte of 0x80 or more by 24 would overflow a signed int.
int32_t le32(const uint8_t* p) { return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); }

}  // namespace

int tour_calibration(const std::string& out) {
  std::printf("== Touch calibration: touchcal c, pen on a noisy skewed panel\n");
  vboard::Options o;
  o.bpp = 16;
  o.panel = "wide";
  o.noise = 6;
  o.seed = 2024;
  // One press for each of the three targets checked below.
  o.pen = "cross:40,cross:40,cross:40";
  o.out = out + "/calibration";
  o.sandbox = o.out + "/disk";
  vboard::RunResult r = vboard::run({TOUCHCAL_PATH, "c"}, o);
  std::printf("touchcal exit status: %d%s\n", r.status, r.exited ? "" : " (killed)");

  std::vector<vboard::TsMatrix> sent = vboard::matrices_sent(r.log);
  for (size_t i = 0; i < sent.size(); ++i) {
    const vboard::TsMatrix& m = sent[i];
    std::printf("matrix %zu sent: An=%d Bn=%d Cn=%d Dn=%d En=%d Fn=%d Divider=%d mode=%u\n", i + 1, m.An, m.Bn, m.Cn, m.Dn,
                m.En, m.Fn, m.Divider, unsigned(m.Sampling_mode));
  }

  // The file is read as 24 bytes: three pairs of 32-bit raw x and y, one pair per target.
  std::ifstream file(o.sandbox + "/system/cali.dat", std::ios::binary);
  uint8_t raw[24] = {};
  file.read(reinterpret_cast<char*>(raw), sizeof raw);
  // This check also protects sent.back() below, which needs at least one matrix.
  if (file.gcount() != 24 || sent.empty()) {
    std::printf("no calibration was stored\n");
    return 1;
  }
  static const int targets[3][2] = {{15, 15}, {465, 136}, {240, 257}};
  // Must be the same panel kind as o.panel above, or the true raw values would belong to another
  // panel.
  vboard::TouchPanel panel(vboard::TouchPanel::wide());
  const vboard::TsMatrix& m = sent.back();
  double worst = 0;
  for (int k = 0; k < 3; ++k) {
    double rx, ry;
    panel.true_raw(targets[k][0], targets[k][1], &rx, &ry);
    // The raw values are doubles, so the division keeps its fraction and the error can be measured
    // below one pixel.
    double x = (m.An * rx + m.Bn * ry + m.Cn) / m.Divider;
    double y = (m.Dn * rx + m.En * ry + m.Fn) / m.Divider;
    double err = std::hypot(x - targets[k][0], y - targets[k][1]);
    worst = std::max(worst, err);
    std::printf("target %d at (%d, %d): measured raw (%d, %d), true raw (%.1f, %.1f), maps to (%.2f, %.2f), error %.2f px\n",
                k, targets[k][0], targets[k][1], le32(raw + 8 * k), le32(raw + 8 * k + 4), rx, ry, x, y, err);
  }
  for (int k = 1; k <= 3; ++k) std::printf("screenshot: %s/target-%d.png\n", o.out.c_str(), k);
  std::printf("screenshot: %s/screen.png (after the run)\n", o.out.c_str());
  // Passes only if the program ended by itself with status 65 and even the worst target is within
  // one pixel.
  return r.exited && r.status == 65 && worst <= 1.0 ? 0 : 1;
}

