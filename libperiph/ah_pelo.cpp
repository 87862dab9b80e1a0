// Audio on the Pelo model: no descriptor is kept; every register access and
// every switch opens the mixer node and closes it again. The earphone and
// the speaker are switched by the driver's two enable requests, the volume
// sits on the master or the headphone register alone, and a path change
// applies the stored volume to the new path's register.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "ah.h"
#include "periph.h"

namespace {

using periph::Ac97;

struct RegisterValue {
  uint16_t reg;
  uint16_t value;
};

// Five registers are written a second time at the end, and the PCM output
// gets its working gain only last.
constexpr std::array<RegisterValue, 22> kInit = {{
    {0x02, 0x8000}, {0x04, 0x8000}, {0x06, 0x8000}, {0x08, 0x0F0F}, {0x0A, 0x7FF0}, {0x0C, 0xC000},
    {0x0E, 0x6080}, {0x10, 0xE808}, {0x12, 0x8080}, {0x14, 0xAD00}, {0x16, 0x8100}, {0x18, 0xE808},
    {0x1A, 0x3000}, {0x1C, 0x8000}, {0x20, 0x0000}, {0x22, 0x0F0F}, {0x0E, 0x6080}, {0x14, 0xAD00},
    {0x10, 0xE808}, {0x1A, 0x3000}, {0x1C, 0x8000}, {0x18, 0x4808},
}};

constexpr uint16_t kMaster = 0x02, kHeadphone = 0x04;
constexpr uint16_t kOutputBits = 0x24, kPowerdown = 0x26;
constexpr uint16_t kMute = 0x8000;

struct Path {
  uint16_t earphone;
  uint16_t speaker;
  uint16_t keep26;  // mask: a path change only clears bits
  uint16_t keep24;
  uint16_t volume_reg;
};

constexpr std::array<Path, 3> kPaths = {{
    {1, 0, 0xBFFF, 0xFCFF, kHeadphone},
    {0, 1, 0xFFFF, 0xFC77, kMaster},
    {0, 0, 0xFFFF, 0xFC77, kMaster},
}};

// The descriptor of one access, closed on every way out.
class Mixer {
 public:
  Mixer() : fd_(open(periph::kMixerNode, O_RDWR)) {}
  ~Mixer() {
    if (fd_ >= 0) close(fd_);
  }
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The accesses of one public call. A failure does not stop the sequence,
// which goes on as the codec driver allows (a failed read goes on as the 16
// bits 0xFFFF), but the call then reports it: nothing may claim the codec
// was set when the mixer could not be reached.
class Accesses {
 public:
  uint16_t get(uint16_t reg) { return uint16_t(check(Pelo_AHGetRegister(reg))); }
  void set(uint16_t reg, uint16_t value) { check(Pelo_AHSetRegister(reg, value)); }
  void earphone(int on) { check(Pelo_AHSetEarphone(on)); }
  void speaker(int on) { check(Pelo_AHSetSpeaker(on)); }

  // Muting keeps the attenuation, so unmuting by a path change or a volume
  // call finds it still there.
  void mute(uint16_t reg) { set(reg, get(reg) | kMute); }

  // The caller has checked that the volume indexes the table.
  void apply_volume(uint16_t reg, unsigned volume) {
    if (volume == 0)
      mute(reg);
    else
      set(reg, periph::attenuation_word(volume));
  }

  int result() const { return failed_ ? -1 : 0; }

 private:
  int check(int r) {
    if (r < 0) failed_ = true;
    return r;
  }
  bool failed_ = false;
};

int set_switch(const char* name, unsigned long request, const char* request_name, int on) {
  Mixer m;
  if (!m.ok()) return -1;
  if (periph::ac97_switch(m.fd(), request, uint16_t(on)) < 0) {
    std::printf("%s : %s error\n", name, request_name);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int Pelo_AHSetRegister(unsigned short reg, unsigned short value) {
  Mixer m;
  if (!m.ok()) {
    std::printf("%s : Mixer Open error\n", __func__);
    return -1;
  }
  switch (periph::ac97_write(m.fd(), reg, value)) {
    case Ac97::kOk:
      return 0;
    case Ac97::kIndexFailed:
      std::printf("%s : SNDCTL_SET_AC97_INDEX error\n", __func__);
      return -1;
    case Ac97::kValueFailed:
      std::printf("%s : SNDCTL_SET_AC97_REG error\n", __func__);
      return -1;
  }
  return -1;
}

int Pelo_AHGetRegister(unsigned short reg) {
  Mixer m;
  if (!m.ok()) return -1;
  uint16_t value = 0;
  switch (periph::ac97_read(m.fd(), reg, &value)) {
    case Ac97::kOk:
      return value;
    case Ac97::kIndexFailed:
      std::printf("%s : SNDCTL_SET_AC97_INDEX error\n", __func__);
      return -1;
    case Ac97::kValueFailed:
      std::printf("%s : SNDCTL_GET_AC97_REG error\n", __func__);
      return -1;
  }
  return -1;
}

int Pelo_AHSetSpeaker(int on) {
  return set_switch(__func__, periph::kAc97SpeakerEna, "SNDCTL_AC97_SPEAKER_ENA", on);
}

int Pelo_AHSetEarphone(int on) {
  return set_switch(__func__, periph::kAc97EarphoneEna, "SNDCTL_AC97_EARPHONE_ENA", on);
}

// The path and volume are left as they are: a path must be chosen after
// init before any volume is accepted.
int Pelo_AHInit(void) {
  Accesses a;
  for (const RegisterValue& w : kInit) a.set(w.reg, w.value);
  const uint16_t r24 = a.get(kOutputBits);
  const uint16_t r26 = a.get(kPowerdown);
  a.set(kPowerdown, r26 & 0xFDFF);  // DACs powered
  a.set(kOutputBits, r24 | 0x1C05);
  return a.result();
}

// The volume is stored even when the codec could not be reached, so that
// the next path change applies what the caller asked for.
int Pelo_AHSetVolume(int volume) {
  const unsigned v = unsigned(volume);
  if (v > periph::kMaxVolume) return -1;
  if (AudioPath < 0 || AudioPath >= int(kPaths.size())) return -1;
  Accesses a;
  a.apply_volume(kPaths[size_t(AudioPath)].volume_reg, v);
  AudioVolume = int(v);
  return a.result();
}

int Pelo_AHGetVolume(int* volume) {
  *volume = AudioVolume;
  return 0;
}

// AudioVolume is exported and writable: a value no volume call could have
// stored is refused before anything reaches the codec, never used as an
// index.
int Pelo_AHSetAudioPath(int path) {
  const unsigned volume = unsigned(AudioVolume);
  if (volume > periph::kMaxVolume) return -1;
  Accesses a;
  const uint16_t r26 = a.get(kPowerdown);
  const uint16_t r24 = a.get(kOutputBits);
  if (path < 0 || path >= int(kPaths.size())) return -1;
  const Path& p = kPaths[size_t(path)];
  a.earphone(p.earphone);
  a.speaker(p.speaker);
  a.set(kPowerdown, r26 & p.keep26);
  a.set(kOutputBits, r24 & p.keep24);
  a.apply_volume(p.volume_reg, volume);
  AudioPath = path;
  return a.result();
}

int Pelo_AHGetAudioPath(int* path) {
  *path = AudioPath;
  return 0;
}

}  // extern "C"
