// AH: the audio codec. The state and tables both variants share, the
// register access over the mixer node, and the public operations that pick
// the variant by target: Orvo for codes 1 and 2, Pelo for 3.
#include "ah.h"

#include <sys/ioctl.h>

#include "periph.h"

namespace periph {

// The driver keeps the addressed register per open file, so the index and
// the request that follows it must share the descriptor.
Ac97 ac97_write(int fd, uint16_t reg, uint16_t value) {
  if (ioctl(fd, kAc97SetIndex, &reg) < 0) return Ac97::kIndexFailed;
  if (ioctl(fd, kAc97SetReg, &value) < 0) return Ac97::kValueFailed;
  return Ac97::kOk;
}

Ac97 ac97_read(int fd, uint16_t reg, uint16_t* value) {
  if (ioctl(fd, kAc97SetIndex, &reg) < 0) return Ac97::kIndexFailed;
  uint16_t got = 0;
  if (ioctl(fd, kAc97GetReg, &got) != 0) return Ac97::kValueFailed;
  *value = got;
  return Ac97::kOk;
}

int ac97_switch(int fd, unsigned long request, uint16_t on) { return ioctl(fd, request, &on); }

uint16_t attenuation_word(unsigned volume) { return uint16_t((VolumeTable[volume] & 0x3F) * 0x101); }

}  // namespace periph

extern "C" {

int AudioDrv = -1;
int AudioPath = 3;
int AudioVolume = 0;

// Entry 0 is never written: volume 0 mutes instead.
const unsigned char VolumeTable[41] = {
    63, 63, 50, 45, 40, 35, 33, 31, 30, 29,  //
    28, 27, 26, 25, 24, 23, 22, 21, 20, 19,  //
    18, 17, 16, 15, 14, 13, 12, 11, 10, 9,   //
    8,  7,  6,  5,  5,  4,  4,  3,  3,  2,   //
    1,
};

// DAC gain for the lowest volumes; from 9 up the step is 8.
const unsigned char DAC_Volume[10] = {16, 15, 14, 13, 12, 11, 10, 9, 9, 8};

int AHInit(void) {
  switch (target) {
    case 1:
    case 2:
      return Orvo_AHInit();
    case 3:
      return Pelo_AHInit();
    default:
      return -1;
  }
}

int AHSetVolume(int volume) {
  switch (target) {
    case 1:
    case 2:
      return Orvo_AHSetVolume(volume);
    case 3:
      return Pelo_AHSetVolume(volume);
    default:
      return -1;
  }
}

int AHGetVolume(int* volume) {
  switch (target) {
    case 1:
    case 2:
      return Orvo_AHGetVolume(volume);
    case 3:
      return Pelo_AHGetVolume(volume);
    default:
      return -1;
  }
}

int AHSetAudioPath(int path) {
  switch (target) {
    case 1:
    case 2:
      return Orvo_AHSetAudioPath(path);
    case 3:
      return Pelo_AHSetAudioPath(path);
    default:
      return -1;
  }
}

int AHGetAudioPath(int* path) {
  switch (target) {
    case 1:
    case 2:
      return Orvo_AHGetAudioPath(path);
    case 3:
      return Pelo_AHGetAudioPath(path);
    default:
      return -1;
  }
}

// Pelo holds nothing open between calls, so there is nothing to close.
int AHClose(void) {
  switch (target) {
    case 1:
    case 2:
      return Orvo_AHClose();
    case 3:
      return 0;
    default:
      return -1;
  }
}

}  // extern "C"
