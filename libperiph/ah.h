// Shared by the audio dispatcher and its two model variants; not exported.
// The codec sits behind the OSS mixer node and is reached through five
// private requests of its driver, each taking a pointer to one 16-bit value.
#ifndef LIBPERIPH_AH_H
#define LIBPERIPH_AH_H

#include <cstdint>

namespace periph {

constexpr char kMixerNode[] = "/dev/mixer";

// The device's MIPS values of the codec driver's requests, type 'f', 2-byte
// argument. The host's own encoding of the same macros differs, so they are
// written out; the tests hold them against the cross-compiler's macros.
constexpr unsigned long kAc97SetIndex = 0x80026616;     // write: register to address next
constexpr unsigned long kAc97SetReg = 0x80026615;       // write: value for the addressed register
constexpr unsigned long kAc97GetReg = 0x40026614;       // read: the addressed register's value
constexpr unsigned long kAc97SpeakerEna = 0x80026618;   // write: 1 on, 0 off
constexpr unsigned long kAc97EarphoneEna = 0x80026619;  // write: 1 on, 0 off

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
