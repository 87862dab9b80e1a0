// The board, described once: its register blocks and how each register
// behaves, the key lines, the outputs and the command bits that switch them,
// the values the modules' pin set-up writes, and the nodes with the models
// behind them. The SoC model builds its address map from it, the machine its
// node list, the panel and the key reader their key names; orvo_board_gen
// prints the modules' C header (kernel/board/orvo_board.h) and the real-kernel
// guest's window layout (kernel/tests/guest/board.sh) from it.
//
// Plain constexpr data, so a mistake in it fails to compile rather than to
// run: see the checks at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vboard::board {

// Addresses are KSEG1 addresses, the port numbers the device's kernel hands
// to inl/outl.
constexpr uint32_t kKseg1 = 0xA0000000;
constexpr uint32_t kBlockSize = 0x1000;

enum Block : uint8_t { kSys, kGpio2, kStatic, kLatch, kBlockCount };

// A block of GPIO lines: which of its registers says whether a line drives,
// which holds the levels it drives, and which clock bit it needs.
struct Port {
  int8_t direction = -1;      // register index; -1: not a port
  bool direction_is_input = false;  // 1 = input (a tristate register) or 1 = output
  int8_t output = -1;         // register holding the driven levels
  uint32_t lines = 0;         // the lines that exist; the rest read 0
  int8_t clock = -1;          // register whose bit 0 must be set for the port to answer; -1: always
};

struct BlockInfo {
  Block id;
  std::string_view name;   // C prefix and the guest's variable
  uint32_t base;
  std::string_view about;
  Port port;
};

// How a register answers the processor, as QEMU's MemoryRegionOps or a
// Renode register field would declare it.
enum class Access : uint8_t {
  kPlain,        // keeps what is written
  kSetOnly,      // a write sets the bits written and clears none
  kSet,          // sets bits of `target`, and clears them in `releases`
  kClear,        // clears bits of `target`, and clears them in `releases`
  kPins,         // read-only: the port's pin levels
  kWriteEnable,  // bits 16-31 of a write enable bits 0-15; only while the port is clocked
};

struct Register {
  std::string_view name;  // the modules' macro
  Block block;
  uint32_t offset;
  unsigned width;  // bytes
  uint32_t reset;
  Access access;
  int8_t target = -1;    // kSet/kClear: the register whose storage they change
  int8_t releases = -1;  // kSet/kClear: a register whose bits they clear as well
  constexpr uint32_t address() const;
};

// Register indices, for the references between rows below.
enum Reg : int8_t {
  kSysPinFunc,
  kSysTristate,
  kSysOutputSet,
  kSysOutputClear,
  kSysPinState,
  kGpio2Dir,
  kGpio2Output,
  kGpio2PinState,
  kGpio2IntEnable,
  kGpio2Enable,
  kStaticConfig,
  kStaticTiming,
  kLatchLed2,
  kLatchLed1,
  kRegCount
};

inline constexpr BlockInfo kBlocks[kBlockCount] = {
    {kSys, "SYS", 0xB1900000, "system GPIO", Port{kSysTristate, true, kSysOutputSet, 0xFFFFFFFF, -1}},
    {kGpio2, "GPIO2", 0xB1700000, "GPIO2", Port{kGpio2Dir, false, kGpio2Output, 0xFFFF, kGpio2Enable}},
    {kStatic, "STATIC", 0xB4001000, "static-bus chip selects", Port{}},
    {kLatch, "LATCH", 0xBA000000, "board latches", Port{}},
};

inline constexpr Register kRegisters[kRegCount] = {
    {"SYS_PINFUNC", kSys, 0x02C, 4, 0, Access::kPlain},
    {"SYS_TRISTATE", kSys, 0x100, 4, 0, Access::kSetOnly},
    // Driving a level also takes the pin out of tristate.
    {"SYS_OUTPUTSET", kSys, 0x108, 4, 0, Access::kSet, kSysOutputSet, kSysTristate},
    {"SYS_OUTPUTCLR", kSys, 0x10C, 4, 0, Access::kClear, kSysOutputSet, kSysTristate},
    {"SYS_PINSTATE", kSys, 0x110, 4, 0, Access::kPins},
    {"GPIO2_DIR", kGpio2, 0x00, 4, 0, Access::kPlain},
    {"GPIO2_OUTPUT", kGpio2, 0x08, 4, 0, Access::kWriteEnable},
    {"GPIO2_PINSTATE", kGpio2, 0x0C, 4, 0, Access::kPins},
    {"GPIO2_INTEN", kGpio2, 0x10, 4, 0, Access::kPlain},
    {"GPIO2_ENABLE", kGpio2, 0x14, 4, 0, Access::kPlain},
    // The chip select that reaches the board latches.
    {"STATIC_CONFIG", kStatic, 0x10, 4, 0, Access::kPlain},
    {"STATIC_TIMING", kStatic, 0x14, 4, 0, Access::kPlain},
    // 8 bits each, all dark at reset.
    {"LATCH_LED2", kLatch, 0x08, 1, 0xFF, Access::kPlain},
    {"LATCH_LED1", kLatch, 0x88, 1, 0xFF, Access::kPlain},
};

constexpr uint32_t Register::address() const { return kBlocks[block].base + offset; }

// The front keys. Each pulls its line low; bit n of the key word the
// scanners build is line n of its block, panelio's records carry that bit
// as their code, and orvokbd reports the input code.
struct Key {
  std::string_view name;
  Block block;
  unsigned line;
  unsigned input;              // Linux key code
  std::string_view input_name; // its name in linux/input.h
  bool modifier;               // panelio marks the other keys' codes while it is down
  constexpr uint8_t bit() const { return uint8_t(1u << line); }
};

inline constexpr Key kKeys[] = {
    {"left", kSys, 0, 105, "KEY_LEFT", false},    {"right", kSys, 1, 106, "KEY_RIGHT", false},
    {"down", kGpio2, 2, 108, "KEY_DOWN", false},  {"up", kGpio2, 3, 103, "KEY_UP", false},
    {"enter", kGpio2, 4, 28, "KEY_ENTER", false}, {"space", kGpio2, 5, 57, "KEY_SPACE", false},
    {"tab", kGpio2, 6, 15, "KEY_TAB", false},     {"power", kGpio2, 7, 116, "KEY_POWER", true},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The outputs panelio switches, in command-bit order: command bit 4 + n
// selects output n and bit n carries its new value.
enum class Drive : uint8_t {
  kPortLine,  // a port line: on while it drives a high level
  kLatchBit,  // a latch bit: on while it is low
};
struct Output {
  std::string_view name;  // the command macro's suffix
  Drive drive;
  int8_t reg;             // the port's output register, or the latch
  uint32_t mask;
};

inline constexpr Output kOutputs[] = {
    {"LED0", Drive::kPortLine, kSysOutputSet, 1u << 19},
    {"LED1", Drive::kLatchBit, kLatchLed1, 0x02},
    {"LED2", Drive::kLatchBit, kLatchLed2, 0x02},
    {"HOST_POWER", Drive::kPortLine, kGpio2Output, 1u << 8},
};
constexpr size_t kOutputCount = sizeof kOutputs / sizeof kOutputs[0];
constexpr unsigned kCommandSelectShift = 4;
enum OutputIndex : uint8_t { kLed0, kLed1, kLed2, kHostPower };

constexpr uint8_t command_select(size_t output) { return uint8_t(1u << (output + kCommandSelectShift)); }

// What the pin set-up writes beyond what follows from the key lines and the
// outputs: pin functions 7, 15 and 30 off, GPIO2's enable kept but for bit 1,
// and the chip select timing for the latches.
inline constexpr uint32_t kPinFuncKeep = 0xBFFF7F7F;
inline constexpr uint32_t kGpio2EnableKeep = 0x02;
inline constexpr uint32_t kGpio2EnableOn = 0x01;
inline constexpr uint32_t kStaticConfigLatches = 0xFE2C00C0;
inline constexpr uint32_t kStaticTimingLatches = 0xFFFFFFDD;

// Device nodes and the models behind them; a module's node is there only
// while the module is loaded.
enum class Model : uint8_t { kFramebuffer, kTouch, kJack, kVideo, kMixer, kPowerMcu, kChrdev, kEvdev };
struct Node {
  std::string_view path;
  Model model;
  std::string_view module = {};  // the kernel module that serves it
  unsigned major = 0;            // kChrdev
  size_t unit = 1;               // bytes a read or write counts in
  std::string_view input = {};   // kEvdev: the input device's name
};

inline constexpr Node kNodes[] = {
    {"/dev/fb0", Model::kFramebuffer},
    {"/dev/ts", Model::kTouch},
    {"/dev/detect_drv2", Model::kJack},
    {"/dev/i2cdrv", Model::kVideo},
    {"/dev/mixer", Model::kMixer},
    {"/dev/ttyS1", Model::kPowerMcu},
    // panelio counts a read in its 8-byte key records.
    {"/dev/panelio", Model::kChrdev, "panelio", 250, 8},
    // As evdev would number the first input device.
    {"/dev/input/event0", Model::kEvdev, "orvokbd", 0, 1, "Orvo Keyboard"},
};

// Lookups, for consumers that name a row; unknown names fail to compile
// where they are constant.
constexpr const Key& key(std::string_view name) {
  for (const Key& k : kKeys)
    if (k.name == name) return k;
  throw "no such key";
}
constexpr const Node& module_node(std::string_view module) {
  for (const Node& n : kNodes)
    if (n.module == module) return n;
  throw "no node served by that module";
}

// Lines of a block that carry keys, and the blocks that carry any.
constexpr uint32_t key_lines(Block b) {
  uint32_t m = 0;
  for (const Key& k : kKeys)
    if (k.block == b) m |= k.bit();
  return m;
}
constexpr uint32_t key_blocks() {
  uint32_t m = 0;
  for (const Key& k : kKeys) m |= 1u << k.block;
  return m;
}

// Pin set-up that follows from the rows above: the system GPIO key lines
// become inputs, the GPIO2 ones inputs without interrupts, and host power
// an output without one.
constexpr uint32_t kTristateKeyInputs = key_lines(kSys);
constexpr uint32_t kGpio2DirKeep = ~key_lines(kGpio2);
constexpr uint32_t kGpio2DirOutputs = kOutputs[kHostPower].mask;
constexpr uint32_t kGpio2IntEnKeep = ~(key_lines(kGpio2) | kOutputs[kHostPower].mask);

// ---- checks ----------------------------------------------------------------

constexpr bool registers_fit() {
  for (size_t i = 0; i < kRegCount; ++i) {
    const Register& r = kRegisters[i];
    // Grouped by block: the SoC's address map takes a block's rows as one region.
    if (r.block != kBlocks[r.block].id || (i > 0 && r.block < kRegisters[i - 1].block)) return false;
    if (r.offset + r.width > kBlockSize || r.offset % r.width != 0) return false;
    for (size_t j = 0; j < i; ++j)
      if (kRegisters[j].address() == r.address()) return false;
    const bool paired = r.access == Access::kSet || r.access == Access::kClear;
    if (paired != (r.target >= 0)) return false;
    if (r.access == Access::kPins || r.access == Access::kWriteEnable) {
      if (kBlocks[r.block].port.direction < 0) return false;
    }
  }
  return true;
}
static_assert(registers_fit(), "a register outside its block, misaligned, doubled, or with a broken reference");

constexpr bool blocks_apart() {
  for (size_t i = 0; i < kBlockCount; ++i) {
    if (kBlocks[i].id != i || kBlocks[i].base % kBlockSize != 0 || kBlocks[i].base < kKseg1) return false;
    for (size_t j = 0; j < i; ++j)
      if (kBlocks[j].base == kBlocks[i].base) return false;
  }
  return true;
}
static_assert(blocks_apart(), "blocks out of order, unaligned or sharing a page");

// The scanners build the key word from the pin-state registers directly:
// every key needs a bit of its own, on a port, and exactly one modifier.
constexpr bool keys_distinct() {
  unsigned seen = 0, modifiers = 0;
  for (const Key& k : kKeys) {
    if (k.line > 7 || (seen & k.bit()) || kBlocks[k.block].port.direction < 0) return false;
    seen |= k.bit();
    modifiers += k.modifier;
  }
  return seen == 0xFF && modifiers == 1;
}
static_assert(keys_distinct(), "key lines must fill the key word once, on ports, with one modifier");
constexpr bool outputs_wired() {
  for (const Output& o : kOutputs) {
    const Register& r = kRegisters[o.reg];
    if (o.drive == Drive::kPortLine ? kBlocks[r.block].port.output != o.reg : r.access != Access::kPlain) return false;
  }
  return true;
}
static_assert(outputs_wired(), "an output on neither a port's output register nor a plain latch");
static_assert(kOutputCount == 4 && kCommandSelectShift == 4, "a command byte has four outputs");
// One latch bit for both latch LEDs: the modules share one macro.
static_assert(kOutputs[kLed1].mask == kOutputs[kLed2].mask, "latch LEDs on different bits");

}  // namespace vboard::board
