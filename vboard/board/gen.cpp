// orvo_board_gen: prints the files that carry the board description
// (vboard/board.h) to where our tools cannot go: the modules' C header,
// which Kbuild on the device's tree uses as it is, and the real-kernel
// guest's register layout in shell.
//
//   orvo_board_gen write SOURCE_DIR   (re)writes both files in the tree
//   orvo_board_gen check SOURCE_DIR   exit 1 and say so if either is stale
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vboard/board.h"

namespace {

using namespace vboard::board;

constexpr const char* kHeaderPath = "kernel/board/orvo_board.h";
constexpr const char* kShellPath = "kernel/tests/guest/board.sh";
constexpr const char* kRegenerate = "cmake --build build/dev --target board_files";

std::string hex(uint32_t v, int digits) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%0*X", digits, static_cast<unsigned>(v));
  return s;
}

std::string str(std::string_view s) { return std::string(s); }

// "#define NAME<tabs>VALUE", the value at column 32 as the kernel writes it.
std::string define(const std::string& name, const std::string& value, const std::string& note = "") {
  std::string line = "#define " + name;
  size_t col = line.size();
  do {
    line += '\t';
    col = (col / 8 + 1) * 8;
  } while (col < 32);
  line += value;
  if (!note.empty()) line += "\t/* " + note + " */";
  return line + "\n";
}

// Offsets with as many digits as the block's largest needs.
int offset_digits(Block b) {
  for (const Register& r : kRegisters)
    if (r.block == b && r.offset >= 0x100) return 3;
  return 2;
}

int bit_of(uint32_t mask) {
  int n = 0;
  while (mask > 1) mask >>= 1, ++n;
  return n;
}

std::string header() {
  std::ostringstream o;
  o << "/*\n"
       " * orvo_board.h - generated from vboard/board/include/vboard/board.h by\n"
       " * orvo_board_gen; do not edit. Regenerate with\n"
       " *   "
    << kRegenerate
    << "\n"
       " *\n"
       " * The board as both kernel modules see it: where its registers are, which\n"
       " * lines carry the keys and the outputs, and the values the pin set-up\n"
       " * writes. Plain constants, so C and C++ can share them.\n"
       " *\n"
       " * Registers are named by their KSEG1 address, which is the port number the\n"
       " * device's 2.6.11 kernel hands to inl/outl. Other kernels map the blocks\n"
       " * below instead (orvo_compat.h).\n"
       " */\n"
       "#ifndef ORVO_BOARD_H\n"
       "#define ORVO_BOARD_H\n\n"
       "/*\n"
       " * The register blocks, each one page. A stand-in window (a module parameter\n"
       " * on kernels that map the registers) holds them one after another, in this\n"
       " * order, each at its page's offset.\n"
       " */\n";
  o << define("ORVO_BLOCK_SIZE", hex(kBlockSize, 4));
  std::string bases;
  for (const BlockInfo& b : kBlocks) {
    o << define("ORVO_BLOCK_" + str(b.name), hex(b.base, 8), str(b.about));
    bases += (bases.empty() ? "" : ", ") + ("ORVO_BLOCK_" + str(b.name));
  }
  o << define("ORVO_BLOCKS", std::to_string(kBlockCount));
  o << "#define ORVO_BLOCK_BASES \\\n\t{ " << bases << " }\n";
  std::string key_blocks;
  for (const BlockInfo& b : kBlocks)
    if (key_lines(b.id) != 0)
      key_blocks += (key_blocks.empty() ? "" : " | ") + ("ORVO_BLOCK_BIT(" + std::to_string(b.id) + ")");
  o << "/* Blocks as bits of that order: panelio uses all of them, orvokbd those\n"
       " * that carry the key lines (both modules set those up and read them). */\n"
    << define("ORVO_BLOCK_BIT(i)", "(1u << (i))") << define("ORVO_BLOCKS_KEYS", "(" + key_blocks + ")")
    << define("ORVO_BLOCKS_ALL", "(ORVO_BLOCK_BIT(ORVO_BLOCKS) - 1)") << define("ORVO_KSEG1", hex(kKseg1, 8));

  int block = -1;
  for (const Register& r : kRegisters) {
    if (r.block != block) {
      block = r.block;
      o << (block == kRegisters[0].block ? "\n" : "") << "/* " << kBlocks[block].about << ", " << (r.width == 1 ? "8" : "32") << " bits */\n";
    }
    o << define(str(r.name),
                "(ORVO_BLOCK_" + str(kBlocks[r.block].name) + " + " + hex(r.offset, offset_digits(r.block)) + ")");
  }

  o << "\n/* Key word bit n is key n:";
  for (const Key& k : kKeys) o << (&k == kKeys ? " " : ", ") << k.name;
  o << ".\n * It is line n of the block that carries it; panelio's records carry the\n"
       " * bit, orvokbd reports the Linux key code. */\n";
  for (const BlockInfo& b : kBlocks)
    if (key_lines(b.id) != 0) o << define("KEY_LINES_" + str(b.name), hex(key_lines(b.id), 2));
  std::string codes;
  uint32_t modifier = 0;
  for (const Key& k : kKeys) {
    codes += (codes.empty() ? "" : ", ") + str(k.input_name);
    if (k.modifier) modifier = k.bit();
  }
  o << define("ORVO_KEYS", std::to_string(kKeyCount)) << define("ORVO_KEY_CODES", "{ " + codes + " }")
    << define("ORVO_KEY_MODIFIER", hex(modifier, 2), "marks the other keys' codes");

  const Output& led0 = kOutputs[kLed0];
  const Output& host = kOutputs[kHostPower];
  const BlockInfo& led0_block = kBlocks[kRegisters[led0.reg].block];
  const BlockInfo& host_block = kBlocks[kRegisters[host.reg].block];
  const int host_bit = bit_of(host.mask);
  o << "\n/* Outputs: LED 0 is a line of " << led0_block.about << ", host power one of "
    << host_block.about << "\n * (set through its write-enable half); LEDs 1 and 2 are lit by a low bit\n"
    << " * of their latch. */\n"
    << define("LED0_LINE", hex(led0.mask, 8), str(led0_block.about) + " " + std::to_string(bit_of(led0.mask)))
    << define("LATCH_LED_BIT", hex(kOutputs[kLed1].mask, 2))
    << define("HOST_POWER_ON", hex(host.mask << 16 | host.mask, 8),
              "enable bit " + std::to_string(host_bit) + ", bit " + std::to_string(host_bit) + " high")
    << define("HOST_POWER_OFF", hex(host.mask << 16, 8),
              "enable bit " + std::to_string(host_bit) + ", bit " + std::to_string(host_bit) + " low");

  o << "\n/* Command byte: bits 4-7 select";
  for (size_t i = 0; i < kOutputCount; ++i) o << (i ? ", " : " ") << kOutputs[i].name;
  o << ";\n * bits 0-3 are their new values. */\n";
  for (size_t i = 0; i < kOutputCount; ++i) o << define("CMD_" + str(kOutputs[i].name), hex(command_select(i), 2));
  o << define("CMD_OUTPUTS", std::to_string(kOutputCount))
    << define("CMD_SELECT_SHIFT", std::to_string(kCommandSelectShift))
    << define("CMD_VALUE(select)", "((select) >> CMD_SELECT_SHIFT)")
    << define("CMD_HOST_POWER_ON", "(CMD_HOST_POWER | CMD_VALUE(CMD_HOST_POWER))")
    << define("CMD_HOST_POWER_OFF", "CMD_HOST_POWER");

  o << "\n/* Pin set-up: pin functions 7, 15 and 30 off; key lines in, host power\n"
       " * out; no GPIO2 interrupts from the key lines and host power; the chip\n"
       " * select timing for the latches. */\n"
    << define("PINFUNC_KEEP", hex(kPinFuncKeep, 8)) << define("TRISTATE_KEY_INPUTS", hex(kTristateKeyInputs, 2))
    << define("GPIO2_DIR_KEEP", hex(kGpio2DirKeep, 8)) << define("GPIO2_DIR_OUTPUTS", hex(kGpio2DirOutputs, 3))
    << define("GPIO2_INTEN_KEEP", hex(kGpio2IntEnKeep, 8)) << define("GPIO2_ENABLE_KEEP", hex(kGpio2EnableKeep, 2))
    << define("GPIO2_ENABLE_ON", hex(kGpio2EnableOn, 2))
    << define("STATIC_CONFIG_LATCHES", hex(kStaticConfigLatches, 8))
    << define("STATIC_TIMING_LATCHES", hex(kStaticTimingLatches, 8));
  o << "\n#endif\n";
  return o.str();
}

// The guest sets W, the window's start, and sources this.
std::string shell() {
  std::ostringstream o;
  o << "# board.sh - generated from vboard/board/include/vboard/board.h by\n"
       "# orvo_board_gen; do not edit. Regenerate with\n"
       "#   "
    << kRegenerate
    << "\n"
       "# The stand-in window from $W: one page per register block, in\n"
       "# orvo_board.h's order, and the registers the guest reads and writes.\n";
  o << "BLOCK_SIZE=" << hex(kBlockSize, 4) << " BLOCKS=" << unsigned(kBlockCount) << "\n";
  for (const BlockInfo& b : kBlocks) o << b.name << "=$((W + " << hex(b.id * kBlockSize, 4) << "))\n";
  for (const Register& r : kRegisters)
    o << r.name << "=$((" << kBlocks[r.block].name << " + " << hex(r.offset, offset_digits(r.block)) << "))\n";
  o << "LED0_LINE=" << hex(kOutputs[kLed0].mask, 8) << "\n";
  return o.str();
}

struct File {
  const char* path;
  std::string (*make)();
};
constexpr File kFiles[] = {{kHeaderPath, header}, {kShellPath, shell}};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "write" && mode != "check") {
    std::fprintf(stderr, "usage: orvo_board_gen write|check SOURCE_DIR\n");
    return 2;
  }
  int stale = 0;
  for (const File& f : kFiles) {
    const std::string path = std::string(argv[2]) + "/" + f.path;
    const std::string text = f.make();
    if (mode == "write") {
      std::ofstream out(path, std::ios::binary);
      if (!(out << text)) {
        std::fprintf(stderr, "orvo_board_gen: cannot write %s\n", path.c_str());
        return 1;
      }
    } else if (slurp(path) != text) {
      std::fprintf(stderr, "%s is stale against vboard/board/include/vboard/board.h; regenerate it with\n  %s\n",
                   f.path, kRegenerate);
      stale = 1;
    }
  }
  return stale;
}
