// The driver requests the library sends, as the device's MIPS kernel numbers
// them: direction in bits 29-31 (1 none, 2 read, 4 write), argument size in
// bits 16-28, type letter in 8-15, number in 0-7. They are written out as the
// device's values because the host's own encoding differs; the tests hold
// them against the cross-compiler's macros.
#ifndef LIBPERIPH_REQUESTS_H
#define LIBPERIPH_REQUESTS_H

namespace periph {

// The display controller's private request: a plain number with neither
// direction nor size, its 1248-byte record passed by pointer.
constexpr unsigned long kFbControl = 0x46FF;

// Touch driver: the battery reading, read, 'f' 14, 2 bytes.
constexpr unsigned long kBatteryRead = 0x4002660E;

// Jack detector: the status word, read, 'd' 0, 4 bytes.
constexpr unsigned long kJackRead = 0x40046400;

// Video driver on I2C, type 't'. Panel power and the output modes carry no
// data; focus and gamma write a 20-byte record.
constexpr unsigned long kLcdPowerOff = 0x20007412;
constexpr unsigned long kLcdPowerOn = 0x20007413;
constexpr unsigned long kVideoMode0 = 0x2000740B;
constexpr unsigned long kVideoMode9 = 0x2000740C;
constexpr unsigned long kVideoMode10 = 0x2000740D;
constexpr unsigned long kVideoMode13 = 0x2000740E;
constexpr unsigned long kVideoMode14 = 0x2000740F;
constexpr unsigned long kMoveFocus = 0x80147410;
constexpr unsigned long kGammaCorrection = 0x80147411;

// The AC'97 codec driver behind the mixer node, type 'f', a 2-byte argument.
constexpr unsigned long kAc97SetIndex = 0x80026616;     // write: register to address next
constexpr unsigned long kAc97SetReg = 0x80026615;       // write: value for the addressed register
constexpr unsigned long kAc97GetReg = 0x40026614;       // read: the addressed register's value
constexpr unsigned long kAc97SpeakerEna = 0x80026618;   // write: 1 on, 0 off
constexpr unsigned long kAc97EarphoneEna = 0x80026619;  // write: 1 on, 0 off

}  // namespace periph

#endif  // LIBPERIPH_REQUESTS_H
