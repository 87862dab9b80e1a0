// Audio on the Orvo model: one descriptor of the mixer node from init to
// close. The outputs are switched by codec register bits and by the speaker
// request, whose state the codec's GPIO configuration follows. It prints
// nothing: failures show only in the results.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "ah.h"
#include "periph.h"

namespace {

using periph::Ac97;

struct RegisterValue {
  uint16_t reg;
  uint16_t value;
};

// The outputs stay muted until a path and a volume are set.
constexpr std::array<RegisterValue, 16> kInit = {{
    {0x02, 0x8000},
    {0x04, 0x8000},
    {0x06, 0x8000},
    {0x08, 0x0F0F},
    {0x0A, 0xFFF0},
    {0x0C, 0xC000},
    {0x0E, 0x6080},
    {0x10, 0xE808},
    {0x12, 0x8080},
    {0x14, 0xAD00},
    {0x16, 0x8100},
    {0x18, 0x4808},
    {0x1A, 0x3000},
    {0x1C, 0x8000},
    {0x20, 0x0000},
    {0x22, 0x0F0F},
}};

constexpr uint16_t kMaster = 0x02, kHeadphone = 0x04, kMono = 0x06, kPcmOut = 0x18;
constexpr uint16_t kOutputBits = 0x24, kPowerdown = 0x26, kGpioConfig = 0x4C;
constexpr uint16_t kHeadphoneAmpDown = 0x4000;  // in 0x26
constexpr uint16_t kSpeakerGpio = 0x0002;       // in 0x4C, clear while the speaker is on
constexpr uint16_t kDacGainFloor = 0x4808;      // volumes 9 and up

// Inside the sequences a failed read is not an error of its own: its -1
// goes on as the 16 bits 0xFFFF.
uint16_t get16(uint16_t reg) { return uint16_t(Orvo_AHGetRegister(reg)); }

void set(uint16_t reg, uint16_t value) { Orvo_AHSetRegister(reg, value); }

uint16_t dac_gain(unsigned volume) {
  if (volume >= 10) return kDacGainFloor;
  return uint16_t(((DAC_Volume[volume] & 0x1F) * 0x101) | 0x4000);
}

// The mono output has a single attenuation field, the low one: from 36 up
// it is held at volume 35's step, 4.
uint16_t speaker_attenuation(unsigned volume) {
  return volume >= 36 ? uint16_t(0x0004) : periph::attenuation_word(volume);
}

}  // namespace

extern "C" {

int Orvo_AHSetRegister(unsigned short reg, unsigned short value) {
  return periph::ac97_write(AudioDrv, reg, value) == Ac97::kOk ? 0 : -1;
}

int Orvo_AHGetRegister(unsigned short reg) {
  uint16_t value = 0;
  if (periph::ac97_read(AudioDrv, reg, &value) != Ac97::kOk) return -1;
  return value;
}

int Orvo_AHSetSpeaker(int on) {
  const uint16_t on16 = uint16_t(on);
  if (periph::ac97_switch(AudioDrv, periph::kAc97SpeakerEna, on16) < 0) return -1;
  const uint16_t gpio = get16(kGpioConfig);
  set(kGpioConfig, on16 ? uint16_t(gpio & ~kSpeakerGpio) : uint16_t(gpio | kSpeakerGpio));
  return 0;
}

int Orvo_AHInit(void) {
  AudioDrv = open(periph::kMixerNode, O_RDWR);
  if (AudioDrv < 0) return -1;
  for (const RegisterValue& w : kInit) set(w.reg, w.value);
  const uint16_t r24 = get16(kOutputBits);
  const uint16_t r26 = get16(kPowerdown);
  set(kPowerdown, r26 & 0xFDFF);  // DACs powered
  set(kOutputBits, r24 | 0x1C05);
  AudioPath = 3;
  AudioVolume = 0;
  return 0;
}

int Orvo_AHSetVolume(int volume) {
  const unsigned v = unsigned(volume);
  if (AudioDrv < 0 || v > periph::kMaxVolume) return -1;
  const uint16_t r26 = get16(kPowerdown);
  const uint16_t r24 = get16(kOutputBits);
  if (v == 0) {
    set(kPowerdown, r26 | kHeadphoneAmpDown);
    set(kOutputBits, r24 | 0x0040);
    AudioVolume = 0;
    return 0;
  }
  set(kPcmOut, dac_gain(v));
  switch (AudioPath) {
    case 0:
      set(kPowerdown, r26 & 0xBFFF);
      set(kOutputBits, r24 & 0xFCFF);
      set(kHeadphone, periph::attenuation_word(v));
      break;
    case 1:
      set(kPowerdown, r26);
      set(kOutputBits, r24 & 0xFFBF);
      set(kMono, speaker_attenuation(v));
      break;
    case 2:
      // No output path: only the DAC gain above carries the volume.
      set(kMaster, 0x0000);
      break;
    default:
      return -1;
  }
  AudioVolume = int(v);
  return 0;
}

int Orvo_AHGetVolume(int* volume) {
  if (AudioDrv < 0) return -1;
  *volume = AudioVolume;
  return 0;
}

// Every path change passes through all outputs off, so no two are ever on
// together. The stored volume is not applied again.
int Orvo_AHSetAudioPath(int path) {
  if (AudioDrv < 0) return -1;
  const uint16_t r26 = get16(kPowerdown);
  const uint16_t r24 = get16(kOutputBits);
  Orvo_AHSetSpeaker(0);
  set(kPowerdown, r26 | kHeadphoneAmpDown);
  set(kOutputBits, r24 | 0x03C8);
  switch (path) {
    case 0:
      set(kPowerdown, r26 & 0xBFFF);
      set(kOutputBits, uint16_t((r24 & 0xFCFF) | 0x00C8));
      break;
    case 1:
      Orvo_AHSetSpeaker(1);
      set(kPowerdown, r26 | kHeadphoneAmpDown);
      set(kOutputBits, uint16_t((r24 & 0xFFBF) | 0x0388));
      break;
    case 2:
      set(kPowerdown, r26 | kHeadphoneAmpDown);
      set(kOutputBits, uint16_t((r24 & 0xFC77) | 0x0040));
      break;
    default:
      return -1;
  }
  AudioPath = path;
  return 0;
}

int Orvo_AHGetAudioPath(int* path) {
  if (AudioDrv < 0) return -1;
  *path = AudioPath;
  return 0;
}

// The codec keeps its settings, and the path and volume are remembered.
int Orvo_AHClose(void) {
  if (AudioDrv < 0) return -1;
  close(AudioDrv);
  AudioDrv = -1;
  return 0;
}

}  // extern "C"
