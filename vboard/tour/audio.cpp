// Tour step: audio. The library picks its audio variant by its own model
// code, sets up the codec behind /dev/mixer, then switches the output
// between earphone and speaker and steps the volume. After each call the
// codec's output registers and switches are shown as the model holds them.
#include <cstdint>
#include <cstdio>
#include <string>

#include "periph.h"
#include "tour.h"
#include "vboard/run.h"
#include "vboard/machine.h"

namespace {

// Where a codec might stand at power-on: outputs muted, the DACs and the
// headphone amplifier powered down, the codec's own output bits in 0x24 set.
void power_on_values(vboard::Mixer& m) {
  m.set_reg(0x02, 0x8000);
  m.set_reg(0x04, 0x8000);
  m.set_reg(0x06, 0x8000);
  m.set_reg(0x18, 0x8808);
  m.set_reg(0x24, 0x0388);
  m.set_reg(0x26, 0x420F);
  m.set_reg(0x4C, 0x0003);
}

void show(const vboard::Mixer& m) {
  std::printf("      02 master %04x  04 headphone %04x  06 mono %04x  18 pcm %04x  24 %04x  26 %04x  4c %04x"
              "  earphone %s  speaker %s\n",
              m.reg(0x02), m.reg(0x04), m.reg(0x06), m.reg(0x18), m.reg(0x24), m.reg(0x26), m.reg(0x4C),
              m.earphone() ? "on" : "off", m.speaker() ? "on" : "off");
}

struct Step {
  const char* call;
  int (*run)();
  uint16_t reg;  // the register this step must leave at value
  uint16_t value;
  bool earphone, speaker;
};

// The model is Pelo: the volume sits on 0x04 for the earphone and on 0x02
// for the speaker, follows the output on a path change, and mutes by bit
// 15 keeping its attenuation.
const Step kSteps[] = {
    {"AHInit()", [] { return AHInit(); }, 0x18, 0x4808, false, false},
    {"AHSetAudioPath(0)", [] { return AHSetAudioPath(0); }, 0x04, 0x8000, true, false},
    {"AHSetVolume(10)", [] { return AHSetVolume(10); }, 0x04, 0x1C1C, true, false},
    {"AHSetVolume(30)", [] { return AHSetVolume(30); }, 0x04, 0x0808, true, false},
    {"AHSetAudioPath(1)", [] { return AHSetAudioPath(1); }, 0x02, 0x0808, false, true},
    {"AHSetVolume(20)", [] { return AHSetVolume(20); }, 0x02, 0x1212, false, true},
    {"AHSetVolume(0)", [] { return AHSetVolume(0); }, 0x02, 0x9212, false, true},
    {"AHSetAudioPath(0)", [] { return AHSetAudioPath(0); }, 0x04, 0x8808, true, false},
    {"AHSetVolume(40)", [] { return AHSetVolume(40); }, 0x04, 0x0101, true, false},
};

int steps(vboard::Machine& sb) {
  const vboard::Mixer& m = *sb.mixer;
  std::printf("    codec at power-on:\n");
  show(m);
  int failed = 0;
  for (const Step& s : kSteps) {
    const size_t before = vboard::ops(sb.log, "/dev/mixer").size();
    const int r = s.run();
    const std::vector<vboard::NodeOp> ops = vboard::ops(sb.log, "/dev/mixer");
    int opens = 0;
    for (auto op = ops.begin() + long(before); op != ops.end(); ++op) opens += op->op == vboard::Op::kOpen;
    std::printf("  %-18s = %d  (%d open(s) of /dev/mixer)\n", s.call, r, opens);
    show(m);
    failed += r != 0 || m.reg(s.reg) != s.value || m.earphone() != s.earphone || m.speaker() != s.speaker;
  }
  int path = -1, volume = -1;
  failed += AHGetAudioPath(&path) != 0 || AHGetVolume(&volume) != 0 || path != 0 || volume != 40;
  const int closed = AHClose();
  std::printf("  AHGetAudioPath -> %d, AHGetVolume -> %d, AHClose() = %d (Pelo holds nothing open)\n", path, volume,
              closed);
  return failed + (closed != 0);
}

}  // namespace

int tour_audio(const std::string& out) {
  std::printf("== Audio: the codec behind /dev/mixer, earphone and speaker, volume 0-40\n");
  vboard::Options o;
  o.out = out + "/audio";
  vboard::make_dirs(o.out);
  vboard::Machine sb(o);
  power_on_values(*sb.mixer);
  int failed = 0;
  {
    vboard::Install install(sb);
    const int model = libperiph_init();
    std::printf("  libperiph_init() = %d: the %s audio variant\n", model, model == 3 ? "Pelo" : "Orvo");
    failed += steps(sb);
  }
  sb.report();
  std::printf("  events: %s/events.txt\n", o.out.c_str());
  return failed;
}
