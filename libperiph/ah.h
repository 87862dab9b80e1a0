// Shared by the audio dispatcher and its two model variants; not exported.
// The codec sits behind the OSS mixer node and is reached through five
// private requests of its driver (requests.h), each taking a pointer to one
// 16-bit value.
#ifndef LIBPERIPH_AH_H
#define LIBPERIPH_AH_H

#include <cstdint>

#include "requests.h"

namespace periph {

constexpr char kMixerNode[] = "/dev/mixer";

constexpr unsigned kMaxVolume = 40;

// How a register access ended: the step that failed, so that each variant
// can report it its own way.
enum class Ac97 { kOk, kIndexFailed, kValueFailed };

// The index request, then the value or read request, on one descriptor.
Ac97 ac97_write(int fd, uint16_t reg, uint16_t value);
Ac97 ac97_read(int fd, uint16_t reg, uint16_t* value);
// One of the two switch requests; the driver's result.
int ac97_switch(int fd, unsigned long request, uint16_t on);

// The output attenuation of a volume 0..40 in both channel fields of a
// stereo volume register, mute bit clear.
uint16_t attenuation_word(unsigned volume);

}  // namespace periph

#endif  // LIBPERIPH_AH_H
