/*
 * Drives the register model by address and width and checks what comes back: stored words, pin
 * levels, LED and host power lines, and recorded faults. Bad reads and writes are logged and
 * execution goes on, so those tests count entries in faults(), while peek and poke throw instead.
 * Tests that loop over cases build a new Soc for each one, so neither registers nor faults leak
 * into the next. GPIO2 output writes and pin reads need the port's clock bit, which is why a setup
 * helper runs before many of the checks.
 */
#include "vboard/soc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {
namespace {

// GPIO2 clocked, keys' pins inputs, bit 8 an output; system GPIO 0-1 inputs.
void configure_like_a_driver(Soc& soc) {
  // The direction can be written before the clock is on because it is a plain register; only
  // output writes and pin reads depend on the clock bit.
  soc.write(reg::kSysTristate, 4, 0x03);
  soc.write(reg::kGpio2Dir, 4, 0x100);
  soc.write(reg::kGpio2Enable, 4, 0x01);
}

TEST(Soc, PlainRegistersKeepWhatIsWrittenAtTheirWidth) {
  struct Case {
    uint32_t addr;
    unsigned width;
    uint32_t value;
  };
  // The values deliberately set bits all over the word, so a model that masked a register to fewer
  // bits than its width would fail here.
  const std::vector<Case> cases = {
      {reg::kSysPinFunc, 4, 0xDEADBEEF},  {reg::kGpio2Dir, 4, 0x12345678},
      {reg::kGpio2IntEnable, 4, 0xFFFFFE03}, {reg::kGpio2Enable, 4, 0x00000003},
      {reg::kStaticConfig, 4, 0xFE2C00C0}, {reg::kStaticTiming, 4, 0xFFFFFFDD},
      {reg::kLatchLed1, 1, 0xA5},         {reg::kLatchLed2, 1, 0x5A},
  };
  for (const Case& c : cases) {
    Soc soc;
    soc.write(c.addr, c.width, c.value);
    EXPECT_EQ(soc.read(c.addr, c.width), c.value) << std::hex << c.addr;
  }
  Soc soc;
  EXPECT_TRUE(soc.faults().empty());
}

// The address map holds every register of the description, at its address
// and width, from its reset value; no other width reaches it.
TEST(Soc, EveryDeclaredRegisterAnswersAtItsWidthFromReset) {
  for (const board::Register& r : board::kRegisters) {
    SCOPED_TRACE(std::string(r.name));
    Soc soc;
    // Pin registers have no reset value to compare: their reading is computed from clock,
    // direction, output and keys.
    if (r.access != board::Access::kPins) {
      // A register that shares another's storage reads that other word, so both must declare the
      // same reset value to pass.
      EXPECT_EQ(soc.read(r.address(), r.width), r.reset);
    }
    EXPECT_TRUE(soc.faults().empty());
    // Picks a width the register does not have: 1 byte for a 4-byte register, 4 bytes for any
    // narrower one.
    soc.read(r.address(), r.width == 4 ? 1 : 4);
    EXPECT_EQ(soc.faults().size(), 1u);
  }
}

TEST(Soc, WrongWidthOrNoRegisterIsAFaultAndChangesNothing) {
  struct Case {
    uint32_t addr;
    unsigned width;
  };
  // The first three addresses exist but have another width; the last two hit no register at all.
  const std::vector<Case> cases = {
      {reg::kLatchLed1, 4}, {reg::kSysPinFunc, 1}, {reg::kGpio2Output, 2}, {0xB1900104, 4}, {0xBA000000, 1},
  };
  for (const Case& c : cases) {
    Soc soc;
    soc.write(c.addr, c.width, 0);
    EXPECT_EQ(soc.read(c.addr, c.width), 0xFFFFFFFFu) << std::hex << c.addr;
    // One fault comes from the write and one from the read.
    EXPECT_EQ(soc.faults().size(), 2u) << std::hex << c.addr;
    EXPECT_FALSE(soc.led(1));
    // Had the 4-byte write of 0 landed in the latch, bit 1 would be low and LED 1 lit. peek checks
    // the stored byte without adding a fault.
    EXPECT_EQ(soc.peek(reg::kLatchLed1), 0xFFu);
  }
}

// A module that misses its register on every scan, all day: the newest
// faults are kept, in order.
TEST(Soc, FaultsKeepTheNewest) {
  Soc soc;
  // Each string serves both as the address to write and as the text to look for, so it must match
  // the fault format: 0x and eight uppercase digits.
  const char* const missed[] = {"0xB1900104", "0xBA000000"};  // no register at either
  const unsigned accesses = 3 * Soc::kFaultsKept;
  for (unsigned i = 0; i < accesses; ++i) soc.write(uint32_t(std::stoul(missed[i % 2], nullptr, 16)), 4, 0);
  const std::vector<std::string>& faults = soc.faults();
  ASSERT_LE(faults.size(), Soc::kFaultsKept);
  // Guards the size() - 2 index below from wrapping around.
  ASSERT_GE(faults.size(), 2u);
  EXPECT_NE(faults.back().find(missed[(accesses - 1) % 2]), std::string::npos) << faults.back();
  // The write before the last had index accesses - 2, which has the same parity as accesses, so it
  // used the other address. Checking both proves the order.
  EXPECT_NE(faults[faults.size() - 2].find(missed[accesses % 2]), std::string::npos) << faults[faults.size() - 2];
}

TEST(Soc, PinStateRegistersAreReadOnly) {
  Soc soc;
  configure_like_a_driver(soc);
  soc.write(reg::kSysPinState, 4, 0);
  soc.write(reg::kGpio2PinState, 4, 0);
  EXPECT_EQ(soc.faults().size(), 2u);
  // The refused write of 0 left the key lines alone: they are undriven inputs and read high.
  EXPECT_EQ(soc.read(reg::kGpio2PinState, 4) & 0xFC, 0xFCu);
}

TEST(Soc, EachKeyPullsItsOwnLineLow) {
  for (int bit = 0; bit < 8; ++bit) {
    Soc soc;
    configure_like_a_driver(soc);
    soc.press(static_cast<uint8_t>(1u << bit));
    const uint32_t sys = soc.read(reg::kSysPinState, 4) & 0x03;
    const uint32_t gpio2 = soc.read(reg::kGpio2PinState, 4) & 0xFC;
    // Keys 0-1 sit on the system port and keys 2-7 on GPIO2. For bit 3, sys is 0x03 and gpio2 is
    // 0xF4; together 0xF7, inverted 0x08. The cast drops the upper bits that the inversion sets.
    EXPECT_EQ(static_cast<uint8_t>(~(sys | gpio2)), 1u << bit) << "bit " << bit;
    soc.release(static_cast<uint8_t>(1u << bit));
    EXPECT_EQ(soc.read(reg::kSysPinState, 4) & 0x03, 0x03u);
    EXPECT_EQ(soc.read(reg::kGpio2PinState, 4) & 0xFC, 0xFCu);
  }
}

TEST(Soc, KeyLinesShowOnlyOnInputPins) {
  Soc soc;
  soc.write(reg::kGpio2Enable, 4, 1);
  soc.write(reg::kGpio2Dir, 4, 0xFC);  // key pins driving, all low
  soc.write(reg::kSysOutputClear, 4, 0x03);
  soc.set_keys(0x00);
  EXPECT_EQ(soc.read(reg::kGpio2PinState, 4) & 0xFC, 0x00u);
  EXPECT_EQ(soc.read(reg::kSysPinState, 4) & 0x03, 0x00u);
  // The two ports have opposite polarity: a set bit in kGpio2Dir makes a pin an output, a set bit
  // in kSysTristate makes it an input. Both writes here turn the key pins back into inputs, which
  // then read high.
  soc.write(reg::kGpio2Dir, 4, 0x00);
  soc.write(reg::kSysTristate, 4, 0x03);
  EXPECT_EQ(soc.read(reg::kGpio2PinState, 4) & 0xFC, 0xFCu);
  EXPECT_EQ(soc.read(reg::kSysPinState, 4) & 0x03, 0x03u);
}

TEST(Soc, Gpio2AnswersOnlyWhileClocked) {
  Soc soc;
  soc.write(reg::kGpio2Dir, 4, 0x100);
  soc.write(reg::kGpio2Output, 4, 0x01000100);
  EXPECT_FALSE(soc.host_power());
  EXPECT_EQ(soc.read(reg::kGpio2PinState, 4), 0u);
  soc.write(reg::kGpio2Enable, 4, 1);
  // The earlier output write was dropped, not held back, so turning the clock on does not bring it
  // into effect and it has to be repeated. The direction written before the clock did stick.
  soc.write(reg::kGpio2Output, 4, 0x01000100);
  EXPECT_TRUE(soc.host_power());
}

TEST(Soc, Led0FollowsSetAndClearOfGpio19) {
  Soc soc;
  EXPECT_FALSE(soc.led(0));
  // This single write must be enough: the LED needs its line both driven and high, and no
  // direction is set up beforehand.
  soc.write(reg::kSysOutputSet, 4, 0x00080000);
  EXPECT_TRUE(soc.led(0));
  EXPECT_EQ(soc.read(reg::kSysPinState, 4) & 0x00080000, 0x00080000u);
  soc.write(reg::kSysOutputSet, 4, 0x00000004);  // another pin leaves it alone
  soc.write(reg::kSysOutputClear, 4, 0x00000004);
  EXPECT_TRUE(soc.led(0));
  soc.write(reg::kSysOutputClear, 4, 0x00080000);
  EXPECT_FALSE(soc.led(0));
}

TEST(Soc, Gpio2OutputChangesOnlyEnabledBits) {
  struct Case {
    uint32_t before, written, after;
  };
  // The upper half of a written word selects bits and the lower half gives their values. In the
  // second case 0x0100 is selected with value 0, so 0xFFFF becomes 0xFEFF; in the last only 0x8001
  // of 0xFFFF is selected.
  const std::vector<Case> cases = {
      {0x0000, 0x01000100, 0x0100},  // host power on
      {0xFFFF, 0x01000000, 0xFEFF},  // host power off, the rest kept
      {0x0000, 0x00000100, 0x0000},  // value without its enable: nothing
      {0x1234, 0xFFFF0000, 0x0000},
      {0x0000, 0x8001FFFF, 0x8001},
  };
  for (const Case& c : cases) {
    Soc soc;
    configure_like_a_driver(soc);
    // poke ignores the select bits and stores the whole starting word, which a normal write could
    // not do in this form.
    soc.poke(reg::kGpio2Output, c.before);
    soc.write(reg::kGpio2Output, 4, c.written);
    EXPECT_EQ(soc.read(reg::kGpio2Output, 4), c.after) << std::hex << c.written;
    EXPECT_EQ(soc.host_power(), (c.after & 0x100) != 0) << std::hex << c.written;
  }
}

TEST(Soc, LatchLedsAreLitByALowBit1) {
  struct Case {
    uint32_t latch;
    int led;
  };
  for (const Case& c : {Case{reg::kLatchLed1, 1}, Case{reg::kLatchLed2, 2}}) {
    Soc soc;
    EXPECT_FALSE(soc.led(c.led));
    // 0xFD has only bit 1 low and 0x02 has only bit 1 high, so the pair shows that the other bits
    // do not matter.
    soc.write(c.latch, 1, 0xFD);
    EXPECT_TRUE(soc.led(c.led));
    soc.write(c.latch, 1, 0x02);
    EXPECT_FALSE(soc.led(c.led));
    // 3 - led names the other latch LED, which must stay dark throughout.
    EXPECT_FALSE(soc.led(3 - c.led));
  }
}

TEST(Soc, PokeOfAComputedRegisterIsRefused) {
  Soc soc;
  EXPECT_THROW(soc.poke(reg::kSysPinState, 0), std::invalid_argument);
  // No register block covers 0x1000, so both poke and peek refuse it.
  EXPECT_THROW(soc.poke(0x1000, 0), std::invalid_argument);
  EXPECT_THROW(soc.peek(0x1000), std::invalid_argument);
}

}  // namespace
}  // namespace vboard
