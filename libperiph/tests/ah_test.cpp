// AH on an in-process board. The codec's traffic is read back from the
// machine's record of node operations as typed accesses, one per register
// access or switch request:
//   wr(0x24, 0xA7ED)         register 0x24 written with 0xA7ED
//   rd(0x26, 0x4A0F)         register 0x26 read, 0x4A0F delivered
//   speaker(1), earphone(0)  a switch request and its value
//   failed(idx(0x26))        an index request that failed; failed() marks
//                            any failed request (a failed read has no value)
// An index request that succeeds is not an access of its own: it names the
// register of the access that follows. Pelo's expectations are sessions,
// one per open..close of the mixer (or a failed open), so a list of
// single-access sessions also says that each access had a descriptor of
// its own. Failures print as "w 24 a7ed!", "r 26!", "open!".
#if defined(__mips__)
#include <sys/ioctl.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ah.h"
#include "fixture.h"
#include "vboard/le.h"
#include "vboard/mixer.h"

namespace periph_test {
namespace {

using Ops = std::vector<vboard::NodeOp>;
using vboard::Mixer;

// What the library's globals hold before any code of this program has run.
struct LoadValues {
  int drv, path, volume;
};
const LoadValues kAtLoad{AudioDrv, AudioPath, AudioVolume};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char line[128];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(line, sizeof line, f, ap);
  va_end(ap);
  return line;
}

// One request on the codec as the machine recorded it.
struct Access {
  enum Kind : uint8_t { kIndex, kWrite, kRead, kSpeaker, kEarphone, kOther };
  Kind kind = kOther;
  int reg = -1;        // kIndex: the register asked for; kWrite, kRead: the one addressed, -1 none
  uint16_t value = 0;  // written, delivered (0 when the read failed), or the switch's value
  bool failed = false;
  uint32_t request = 0;  // kOther: the request
  bool operator==(const Access& o) const {
    return kind == o.kind && reg == o.reg && value == o.value && failed == o.failed && request == o.request;
  }
};
using Accesses = std::vector<Access>;

Access wr(int reg, uint16_t value) {
  return {Access::kWrite, reg, value};
}
Access rd(int reg, uint16_t value = 0) {
  return {Access::kRead, reg, value};
}
Access idx(int reg) {
  return {Access::kIndex, reg};
}
Access speaker(uint16_t value) {
  return {Access::kSpeaker, -1, value};
}
Access earphone(uint16_t value) {
  return {Access::kEarphone, -1, value};
}
Access failed(Access a) {
  a.failed = true;
  if (a.kind == Access::kRead) a.value = 0;
  return a;
}

void PrintTo(const Access& a, std::ostream* os) {
  const char* bang = a.failed ? "!" : "";
  switch (a.kind) {
    case Access::kIndex:
      *os << fmt("i %02x%s", a.reg, bang);
      return;
    case Access::kWrite:
      *os << fmt("w %02x %04x%s", a.reg, a.value, bang);
      return;
    case Access::kRead:
      *os << (a.failed ? fmt("r %02x!", a.reg) : fmt("r %02x %04x", a.reg, a.value));
      return;
    case Access::kSpeaker:
      *os << fmt("speaker %u%s", a.value, bang);
      return;
    case Access::kEarphone:
      *os << fmt("earphone %u%s", a.value, bang);
      return;
    case Access::kOther:
      *os << fmt("request 0x%08x%s", unsigned(a.request), bang);
      return;
  }
}

// One open..close of the mixer and the accesses made on it, or an open
// that failed.
struct Session {
  bool opened = true;
  Accesses accesses;
  bool left_open = false;
  bool operator==(const Session& o) const {
    return opened == o.opened && accesses == o.accesses && left_open == o.left_open;
  }
};
using Sessions = std::vector<Session>;

const Session kOpenFailed{false, {}, false};

// Each access on a descriptor of its own.
Sessions one_each(const Accesses& accesses) {
  Sessions out;
  for (const Access& a : accesses) out.push_back(Session{true, {a}, false});
  return out;
}

void PrintTo(const Session& s, std::ostream* os) {
  if (!s.opened) {
    *os << "open!";
    return;
  }
  for (size_t i = 0; i < s.accesses.size(); ++i) {
    if (i) *os << "; ";
    PrintTo(s.accesses[i], os);
  }
  if (s.left_open) *os << " (left open)";
}

Accesses operator+(Accesses a, const Accesses& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The request of a node operation as an access, if it is one: a successful
// index request only names the register of the next access.
void decode(const vboard::NodeOp& e, int* addressed, Accesses* out) {
  const uint16_t v = e.bytes.size() == 2 ? vboard::le::u16(e.bytes.data()) : 0;
  const bool bad = e.result < 0;
  Access a;
  switch (e.arg) {
    case Mixer::kSetIndex:
      if (bad)
        out->push_back(failed(idx(v)));
      else
        *addressed = v;
      return;
    case Mixer::kSetReg:
      a = wr(*addressed, v);
      break;
    case Mixer::kGetReg:
      a = rd(*addressed, v);
      break;
    case Mixer::kSpeakerEna:
      a = speaker(v);
      break;
    case Mixer::kEarphoneEna:
      a = earphone(v);
      break;
    default:
      a.request = e.arg;
      break;
  }
  out->push_back(bad ? failed(a) : a);
  *addressed = -1;
}

// Registers 0x26 and 0x24 as the rules find them. Every bit the rules
// touch is set in one preset and clear in the other, so a wrong mask shows
// in one of the two.
struct Preset {
  uint16_t r26, r24;
};
constexpr Preset kA{0x4A0F, 0xA7E5};
constexpr Preset kB{0xB5F0, 0x581A};

class Audio : public OnBoard {
 protected:
  Audio() {
    reset_audio();
    sb.mixer->set_reg(0x02, 0x0E0E);
    sb.mixer->set_reg(0x04, 0x0D0D);
    sb.mixer->set_reg(0x06, 0x0C0C);
    sb.mixer->set_reg(0x4C, 0x0F0D);
    preset(kA);
  }
  ~Audio() override { reset_audio(); }

  static void reset_audio() {
    AudioDrv = -1;
    AudioPath = 3;
    AudioVolume = 0;
  }

  void preset(Preset p) {
    sb.mixer->set_reg(0x26, p.r26);
    sb.mixer->set_reg(0x24, p.r24);
  }

  void fail(unsigned long request, unsigned nth = 0) { fail_request("/dev/mixer", request, nth); }
  void mixer_missing() { sb.nodes.inject(vboard::Fault::missing("/dev/mixer")); }

  // Orvo's state after its init, without the init's traffic.
  void hold_mixer() {
    AudioDrv = open("/dev/mixer", O_RDWR);
    ASSERT_GE(AudioDrv, 0);
    clear();
  }

  // Every access, opens and closes left out.
  Accesses accesses() const {
    Accesses out;
    int addressed = -1;
    for (const vboard::NodeOp& e : vboard::ops(sb.log))
      if (e.node == "/dev/mixer" && e.op == vboard::Op::kIoctl) decode(e, &addressed, &out);
    return out;
  }

  Sessions sessions() const {
    Sessions out;
    Session current;
    bool open = false;
    int addressed = -1;
    auto end = [&](bool left_open) {
      current.left_open = left_open;
      out.push_back(current);
      current = Session{};
    };
    for (const vboard::NodeOp& e : vboard::ops(sb.log)) {
      if (e.node != "/dev/mixer") continue;
      if (e.op == vboard::Op::kOpen && e.result < 0) {
        out.push_back(kOpenFailed);
      } else if (e.op == vboard::Op::kOpen) {
        if (open) end(true);
        current = Session{};
        open = true;
      } else if (e.op == vboard::Op::kClose) {
        end(false);
        open = false;
      } else if (e.op == vboard::Op::kIoctl) {
        decode(e, &addressed, &current.accesses);
      }
    }
    if (open) end(true);
    return out;
  }

  int count(vboard::Op op) const {
    int n = 0;
    for (const vboard::NodeOp& e : vboard::ops(sb.log)) n += e.node == "/dev/mixer" && e.op == op;
    return n;
  }

};

template <typename T>
std::string case_name(const testing::TestParamInfo<T>& info) {
  return info.param.name;
}

// ---- Requests ------------------------------------------------------------

#if defined(__mips__)
#define MIPS(x) (x)
#else
#define MIPS(x) 0UL
#endif

struct Req {
  const char* name;
  unsigned long ours;
  unsigned long device;  // the device kernel's value
  unsigned long model;   // what the board's codec model answers to
  unsigned long mips;    // the cross-compiler's encoding; 0 off MIPS
};

void PrintTo(const Req& r, std::ostream* os) { *os << r.name; }

const Req kRequests[] = {
    {"SetIndex", periph::kAc97SetIndex, 0x80026616, Mixer::kSetIndex, MIPS(_IOW('f', 0x16, unsigned short))},
    {"SetReg", periph::kAc97SetReg, 0x80026615, Mixer::kSetReg, MIPS(_IOW('f', 0x15, unsigned short))},
    {"GetReg", periph::kAc97GetReg, 0x40026614, Mixer::kGetReg, MIPS(_IOR('f', 0x14, unsigned short))},
    {"SpeakerEna", periph::kAc97SpeakerEna, 0x80026618, Mixer::kSpeakerEna, MIPS(_IOW('f', 0x18, unsigned short))},
    {"EarphoneEna", periph::kAc97EarphoneEna, 0x80026619, Mixer::kEarphoneEna,
     MIPS(_IOW('f', 0x19, unsigned short))},
};

class AhRequests : public testing::TestWithParam<Req> {};

TEST_P(AhRequests, AreTheDevicesNumbers) {
  const Req& r = GetParam();
  EXPECT_EQ(r.ours, r.device);
  EXPECT_EQ(r.model, r.device);
#if defined(__mips__)
  EXPECT_EQ(r.ours, r.mips) << "the cross-compiler encodes it differently";
#endif
}

INSTANTIATE_TEST_SUITE_P(Ah, AhRequests, testing::ValuesIn(kRequests), case_name<Req>);

// ---- State at load and the tables -----------------------------------------

TEST(AhLoad, GlobalsHoldTheirLoadValues) {
  EXPECT_EQ(kAtLoad.drv, -1);
  EXPECT_EQ(kAtLoad.path, 3) << "no path selected";
  EXPECT_EQ(kAtLoad.volume, 0);
  // Never written to the codec, but exported with the rest.
  EXPECT_EQ(VolumeTable[0], 63);
  EXPECT_EQ(DAC_Volume[0], 16);
}

// The attenuation of every volume, as Pelo writes it on the earphone.
TEST_F(Audio, PeloWritesEachVolumesAttenuation) {
  const int kSteps[41] = {-1, 63, 50, 45, 40, 35, 33, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                          17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  5,  4,  4,  3,  3,  2,  1};
  AudioPath = 0;
  for (int v = 1; v <= 40; ++v) {
    clear();
    ASSERT_EQ(Pelo_AHSetVolume(v), 0);
    EXPECT_EQ(sessions(), one_each({wr(0x04, uint16_t(kSteps[v] * 0x101))})) << "volume " << v;
  }
}

// The DAC gain steps of the lowest volumes, as Orvo writes them on path 2
// where nothing else is written.
TEST_F(Audio, OrvoWritesEachVolumesDacGain) {
  const int kSteps[11] = {-1, 15, 14, 13, 12, 11, 10, 9, 9, 8, 8};
  hold_mixer();
  AudioPath = 2;
  for (int v = 1; v <= 10; ++v) {
    clear();
    ASSERT_EQ(Orvo_AHSetVolume(v), 0);
    EXPECT_EQ(accesses(), (Accesses{rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), wr(0x18, uint16_t(0x4000 | kSteps[v] * 0x101)),
                                    wr(0x02, 0x0000)}))
        << "volume " << v;
  }
}

// ---- Init ----------------------------------------------------------------

const Accesses kOrvoInit = {wr(0x02, 0x8000), wr(0x04, 0x8000), wr(0x06, 0x8000), wr(0x08, 0x0F0F),
                            wr(0x0A, 0xFFF0), wr(0x0C, 0xC000), wr(0x0E, 0x6080), wr(0x10, 0xE808),
                            wr(0x12, 0x8080), wr(0x14, 0xAD00), wr(0x16, 0x8100), wr(0x18, 0x4808),
                            wr(0x1A, 0x3000), wr(0x1C, 0x8000), wr(0x20, 0x0000), wr(0x22, 0x0F0F)};
const Accesses kPeloInit = {wr(0x02, 0x8000), wr(0x04, 0x8000), wr(0x06, 0x8000), wr(0x08, 0x0F0F), wr(0x0A, 0x7FF0),
                            wr(0x0C, 0xC000), wr(0x0E, 0x6080), wr(0x10, 0xE808), wr(0x12, 0x8080), wr(0x14, 0xAD00),
                            wr(0x16, 0x8100), wr(0x18, 0xE808), wr(0x1A, 0x3000), wr(0x1C, 0x8000), wr(0x20, 0x0000),
                            wr(0x22, 0x0F0F), wr(0x0E, 0x6080), wr(0x14, 0xAD00), wr(0x10, 0xE808), wr(0x1A, 0x3000),
                            wr(0x1C, 0x8000), wr(0x18, 0x4808)};
// After the writes: 0x24 and 0x26 read, 0x26 with bit 9 cleared, 0x24 with
// 0x1C05 set.
const Accesses kTailA = {rd(0x24, 0xA7E5), rd(0x26, 0x4A0F), wr(0x26, 0x480F), wr(0x24, 0xBFE5)};
const Accesses kTailB = {rd(0x24, 0x581A), rd(0x26, 0xB5F0), wr(0x26, 0xB5F0), wr(0x24, 0x5C1F)};

struct Init {
  const char* name;
  bool orvo;
  Preset preset;
  Accesses accesses;
};

void PrintTo(const Init& i, std::ostream* os) { *os << i.name; }

const Init kInits[] = {
    {"OrvoA", true, kA, kOrvoInit + kTailA},
    {"OrvoB", true, kB, kOrvoInit + kTailB},
    {"PeloA", false, kA, kPeloInit + kTailA},
    {"PeloB", false, kB, kPeloInit + kTailB},
};

class AhInit : public Audio, public testing::WithParamInterface<Init> {};

TEST_P(AhInit, WritesTheSequence) {
  const Init& c = GetParam();
  preset(c.preset);
  AudioPath = 1;
  AudioVolume = 9;
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.orvo ? Orvo_AHInit() : Pelo_AHInit(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(accesses(), c.accesses);
  for (const vboard::NodeOp& e : vboard::ops(sb.log))
    if (e.op == vboard::Op::kOpen) {
      EXPECT_EQ(e.flags, O_RDWR) << "read-write and blocking";
    }
  if (c.orvo) {
    // One descriptor, kept.
    EXPECT_EQ(count(vboard::Op::kOpen), 1);
    EXPECT_EQ(count(vboard::Op::kClose), 0);
    EXPECT_TRUE(sb.nodes.owns(AudioDrv));
    EXPECT_EQ(AudioPath, 3);
    EXPECT_EQ(AudioVolume, 0);
  } else {
    EXPECT_EQ(sessions(), one_each(c.accesses)) << "each access opens and closes the mixer";
    EXPECT_EQ(AudioDrv, -1);
    EXPECT_EQ(AudioPath, 1);
    EXPECT_EQ(AudioVolume, 9);
  }
  EXPECT_FALSE(sb.mixer->speaker());
  EXPECT_FALSE(sb.mixer->earphone());
}

INSTANTIATE_TEST_SUITE_P(Ah, AhInit, testing::ValuesIn(kInits), case_name<Init>);

// ---- Orvo volume -----------------------------------------------------------

struct Volume {
  const char* name;
  int path;  // AudioPath before
  int volume;
  Preset preset;
  int result;
  Accesses accesses;
  int volume_after;  // 7 before
};

void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

const Accesses kMuteB = {rd(0x26, 0xB5F0), rd(0x24, 0x581A), wr(0x26, 0xF5F0), wr(0x24, 0x585A)};
const Accesses kReadA = {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5)};

const Volume kOrvoVolumes[] = {
    // Mute: headphone amplifier down and bit 6 set, whatever the path.
    {"MuteWithoutPath", 3, 0, kB, 0, kMuteB, 0},
    {"MuteEarphone", 0, 0, kB, 0, kMuteB, 0},
    {"MuteSpeaker", 1, 0, kB, 0, kMuteB, 0},
    {"MuteNeither", 2, 0, kB, 0, kMuteB, 0},
    {"MuteKeepsSetBits", 0, 0, kA, 0, {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), wr(0x26, 0x4A0F), wr(0x24, 0xA7E5)}, 0},
    // Without a path only the DAC gain is written.
    {"LoudWithoutPath", 3, 10, kA, -1, kReadA + Accesses{wr(0x18, 0x4808)}, 7},
    {"LowWithoutPath", 3, 1, kA, -1, kReadA + Accesses{wr(0x18, 0x4F0F)}, 7},
    // Earphone: amplifier up, bits 8 and 9 clear, attenuation on 0x04.
    {"Earphone1", 0, 1, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4F0F), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5), wr(0x04, 0x3F3F)}, 1},
    {"Earphone5", 0, 5, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4B0B), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5), wr(0x04, 0x2323)}, 5},
    {"Earphone5B", 0, 5, kB, 0,
     {rd(0x26, 0xB5F0), rd(0x24, 0x581A), wr(0x18, 0x4B0B), wr(0x26, 0xB5F0), wr(0x24, 0x581A), wr(0x04, 0x2323)}, 5},
    {"Earphone9", 0, 9, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5), wr(0x04, 0x1D1D)}, 9},
    {"Earphone10", 0, 10, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5), wr(0x04, 0x1C1C)}, 10},
    {"Earphone40", 0, 40, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5), wr(0x04, 0x0101)}, 40},
    // Speaker: 0x26 written back as read, bit 6 clear, attenuation on the
    // mono register, held at 4 from 36 up.
    {"Speaker7", 1, 7, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4909), wr(0x26, 0x4A0F), wr(0x24, 0xA7A5), wr(0x06, 0x1F1F)}, 7},
    {"Speaker20", 1, 20, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x4A0F), wr(0x24, 0xA7A5), wr(0x06, 0x1212)}, 20},
    {"Speaker20B", 1, 20, kB, 0,
     {rd(0x26, 0xB5F0), rd(0x24, 0x581A), wr(0x18, 0x4808), wr(0x26, 0xB5F0), wr(0x24, 0x581A), wr(0x06, 0x1212)}, 20},
    {"Speaker35", 1, 35, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x4A0F), wr(0x24, 0xA7A5), wr(0x06, 0x0404)}, 35},
    {"Speaker36", 1, 36, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x4A0F), wr(0x24, 0xA7A5), wr(0x06, 0x0004)}, 36},
    {"Speaker40", 1, 40, kA, 0,
     kReadA + Accesses{wr(0x18, 0x4808), wr(0x26, 0x4A0F), wr(0x24, 0xA7A5), wr(0x06, 0x0004)}, 40},
    // Neither: master at full level, 0x24 and 0x26 left alone.
    {"Neither7", 2, 7, kA, 0, kReadA + Accesses{wr(0x18, 0x4909), wr(0x02, 0x0000)}, 7},
    {"Neither40", 2, 40, kA, 0, kReadA + Accesses{wr(0x18, 0x4808), wr(0x02, 0x0000)}, 40},
    // Out of range: nothing at all.
    {"TooLoud", 0, 41, kA, -1, {}, 7},
    {"Negative", 0, -1, kA, -1, {}, 7},
};

class OrvoVolume : public Audio, public testing::WithParamInterface<Volume> {};

TEST_P(OrvoVolume, WritesTheRegisters) {
  const Volume& c = GetParam();
  preset(c.preset);
  hold_mixer();
  AudioPath = c.path;
  AudioVolume = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Orvo_AHSetVolume(c.volume), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(accesses(), c.accesses);
  EXPECT_EQ(AudioVolume, c.volume_after);
  EXPECT_EQ(AudioPath, c.path);
}

INSTANTIATE_TEST_SUITE_P(Ah, OrvoVolume, testing::ValuesIn(kOrvoVolumes), case_name<Volume>);

// ---- Orvo path ------------------------------------------------------------

struct PathCase {
  const char* name;
  int path;
  int volume;  // AudioVolume before
  Preset preset;
  int result;
  Accesses accesses;
  bool speaker, earphone;  // the model's switches after
};

void PrintTo(const PathCase& p, std::ostream* os) { *os << p.name; }

// Every change starts with all outputs off: speaker off (0x4C bit 1 set),
// headphone amplifier down, bits 3, 6, 7, 8 and 9 of 0x24 set.
const Accesses kOffA = {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), speaker(0),      rd(0x4C, 0x0F0D),
                        wr(0x4C, 0x0F0F), wr(0x26, 0x4A0F), wr(0x24, 0xA7ED)};
const Accesses kOffB = {rd(0x26, 0xB5F0), rd(0x24, 0x581A), speaker(0),      rd(0x4C, 0x0F0D),
                        wr(0x4C, 0x0F0F), wr(0x26, 0xF5F0), wr(0x24, 0x5BDA)};

const PathCase kOrvoPaths[] = {
    {"EarphoneA", 0, 20, kA, 0, kOffA + Accesses{wr(0x26, 0x0A0F), wr(0x24, 0xA4ED)}, false, false},
    {"EarphoneB", 0, 20, kB, 0, kOffB + Accesses{wr(0x26, 0xB5F0), wr(0x24, 0x58DA)}, false, false},
    {"SpeakerA", 1, 20, kA, 0,
     kOffA + Accesses{speaker(1), rd(0x4C, 0x0F0F), wr(0x4C, 0x0F0D), wr(0x26, 0x4A0F), wr(0x24, 0xA7AD)}, true, false},
    {"SpeakerB", 1, 20, kB, 0,
     kOffB + Accesses{speaker(1), rd(0x4C, 0x0F0F), wr(0x4C, 0x0F0D), wr(0x26, 0xF5F0), wr(0x24, 0x5B9A)}, true, false},
    {"NeitherA", 2, 20, kA, 0, kOffA + Accesses{wr(0x26, 0x4A0F), wr(0x24, 0xA465)}, false, false},
    {"NeitherB", 2, 20, kB, 0, kOffB + Accesses{wr(0x26, 0xF5F0), wr(0x24, 0x5852)}, false, false},
    // An unknown path still leaves everything off.
    {"Path3", 3, 20, kA, -1, kOffA, false, false},
    {"PathMinus1", -1, 20, kB, -1, kOffB, false, false},
};

class OrvoPath : public Audio, public testing::WithParamInterface<PathCase> {};

// The stored volume is not applied: no volume register is written.
TEST_P(OrvoPath, SwitchesThroughAllOff) {
  const PathCase& c = GetParam();
  preset(c.preset);
  hold_mixer();
  AudioPath = 2;
  AudioVolume = c.volume;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Orvo_AHSetAudioPath(c.path), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(accesses(), c.accesses);
  int path = kUntouched;
  EXPECT_EQ(Orvo_AHGetAudioPath(&path), 0);
  EXPECT_EQ(path, c.result == 0 ? c.path : 2);
  EXPECT_EQ(AudioVolume, c.volume);
  EXPECT_EQ(sb.mixer->speaker(), c.speaker);
  EXPECT_EQ(sb.mixer->reg(0x4C), c.speaker ? 0x0F0D : 0x0F0F);
}

INSTANTIATE_TEST_SUITE_P(Ah, OrvoPath, testing::ValuesIn(kOrvoPaths), case_name<PathCase>);

// ---- Orvo register access and speaker switch ------------------------------

struct OrvoCall {
  const char* name;
  int (*call)();
  unsigned long fault;  // request failing, or 0
  int result;
  Accesses accesses;
  uint16_t gpio = 0x0F0D;  // register 0x4C before
};

void PrintTo(const OrvoCall& a, std::ostream* os) { *os << a.name; }

const OrvoCall kOrvoCalls[] = {
    {"Set", [] { return Orvo_AHSetRegister(0x10, 0x1234); }, 0, 0, {wr(0x10, 0x1234)}},
    {"SetIndexFails", [] { return Orvo_AHSetRegister(0x10, 0x1234); }, Mixer::kSetIndex, -1, {failed(idx(0x10))}},
    {"SetValueFails", [] { return Orvo_AHSetRegister(0x10, 0x1234); }, Mixer::kSetReg, -1, {failed(wr(0x10, 0x1234))}},
    // Zero-extended: bit 15 does not make the result negative.
    {"Get", [] { return Orvo_AHGetRegister(0x24); }, 0, 0xA7E5, {rd(0x24, 0xA7E5)}},
    {"GetIndexFails", [] { return Orvo_AHGetRegister(0x24); }, Mixer::kSetIndex, -1, {failed(idx(0x24))}},
    {"GetReadFails", [] { return Orvo_AHGetRegister(0x24); }, Mixer::kGetReg, -1, {failed(rd(0x24))}},
    // The speaker request's value decides bit 1 of 0x4C: clear for on.
    {"SpeakerOn", [] { return Orvo_AHSetSpeaker(1); }, 0, 0, {speaker(1), rd(0x4C, 0x0F0F), wr(0x4C, 0x0F0D)}, 0x0F0F},
    {"SpeakerOff", [] { return Orvo_AHSetSpeaker(0); }, 0, 0, {speaker(0), rd(0x4C, 0x0F0D), wr(0x4C, 0x0F0F)}},
    {"SpeakerLow16BitsZero", [] { return Orvo_AHSetSpeaker(0x10000); }, 0, 0,
     {speaker(0), rd(0x4C, 0x0F0D), wr(0x4C, 0x0F0F)}},
    {"SpeakerLow16Bits2", [] { return Orvo_AHSetSpeaker(0x30002); }, 0, 0,
     {speaker(2), rd(0x4C, 0x0F0F), wr(0x4C, 0x0F0D)}, 0x0F0F},
    {"SpeakerFails", [] { return Orvo_AHSetSpeaker(1); }, Mixer::kSpeakerEna, -1, {failed(speaker(1))}},
    // The register steps after the switch do not change the result.
    {"SpeakerGpioFails", [] { return Orvo_AHSetSpeaker(0); }, Mixer::kSetReg, 0,
     {speaker(0), rd(0x4C, 0x0F0D), failed(wr(0x4C, 0x0F0F))}},
};

class OrvoAccess : public Audio, public testing::WithParamInterface<OrvoCall> {};

TEST_P(OrvoAccess, OnTheHeldDescriptor) {
  const OrvoCall& c = GetParam();
  sb.mixer->set_reg(0x4C, c.gpio);
  hold_mixer();
  if (c.fault) fail(c.fault);
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(accesses(), c.accesses);
  EXPECT_EQ(count(vboard::Op::kOpen) + count(vboard::Op::kClose), 0);
}

// Nothing checks the descriptor first: the requests fail on -1, off the
// board.
TEST_P(OrvoAccess, FailsWhenNotOpen) {
  const OrvoCall& c = GetParam();
  EXPECT_EQ(c.call(), -1);
  EXPECT_EQ(ops(), Ops{});
}

INSTANTIATE_TEST_SUITE_P(Ah, OrvoAccess, testing::ValuesIn(kOrvoCalls), case_name<OrvoCall>);

// ---- Orvo lifecycle ---------------------------------------------------------

TEST_F(Audio, OrvoInitWithoutMixerLeavesEverythingRefusing) {
  mixer_missing();
  EXPECT_EQ(Orvo_AHInit(), -1);
  EXPECT_EQ(AudioDrv, -1);
  EXPECT_EQ(sessions(), Sessions{kOpenFailed});
  clear();
  int out = kUntouched;
  EXPECT_EQ(Orvo_AHSetVolume(0), -1);
  EXPECT_EQ(Orvo_AHSetAudioPath(0), -1);
  EXPECT_EQ(Orvo_AHGetVolume(&out), -1);
  EXPECT_EQ(Orvo_AHGetAudioPath(&out), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(Orvo_AHClose(), -1);
  EXPECT_EQ(ops(), Ops{});
}

TEST_F(Audio, OrvoGettersAfterInit) {
  AudioPath = 1;
  AudioVolume = 30;
  ASSERT_EQ(Orvo_AHInit(), 0);
  int path = kUntouched, volume = kUntouched;
  EXPECT_EQ(Orvo_AHGetAudioPath(&path), 0);
  EXPECT_EQ(Orvo_AHGetVolume(&volume), 0);
  EXPECT_EQ(path, 3);
  EXPECT_EQ(volume, 0);
}

TEST_F(Audio, OrvoCloseKeepsCodecPathAndVolume) {
  ASSERT_EQ(Orvo_AHInit(), 0);
  ASSERT_EQ(Orvo_AHSetAudioPath(1), 0);
  ASSERT_EQ(Orvo_AHSetVolume(20), 0);
  const Mixer::Registers before = sb.mixer->registers();
  clear();
  EXPECT_EQ(Orvo_AHClose(), 0);
  EXPECT_EQ(ops(), Ops{vboard::op::close("/dev/mixer")});
  EXPECT_EQ(AudioDrv, -1);
  EXPECT_EQ(sb.mixer->registers(), before);
  EXPECT_TRUE(sb.mixer->speaker());
  EXPECT_EQ(AudioPath, 1);
  EXPECT_EQ(AudioVolume, 20);
  clear();
  int out = kUntouched;
  EXPECT_EQ(Orvo_AHSetVolume(20), -1);
  EXPECT_EQ(Orvo_AHGetVolume(&out), -1);
  EXPECT_EQ(Orvo_AHGetAudioPath(&out), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(Orvo_AHClose(), -1);
  EXPECT_EQ(ops(), Ops{});
}

TEST_F(Audio, OrvoSecondInitOpensAgainAndKeepsTheFirstOpen) {
  ASSERT_EQ(Orvo_AHInit(), 0);
  const int first = AudioDrv;
  ASSERT_EQ(Orvo_AHSetAudioPath(0), 0);
  ASSERT_EQ(Orvo_AHSetVolume(12), 0);
  clear();
  EXPECT_EQ(Orvo_AHInit(), 0);
  EXPECT_NE(AudioDrv, first);
  EXPECT_TRUE(sb.nodes.owns(first)) << "the earlier descriptor is not closed";
  EXPECT_EQ(count(vboard::Op::kOpen), 1);
  EXPECT_EQ(count(vboard::Op::kClose), 0);
  EXPECT_EQ(accesses().size(), kOrvoInit.size() + 4) << "the whole sequence again";
  EXPECT_EQ(AudioPath, 3);
  EXPECT_EQ(AudioVolume, 0);
}

// ---- Pelo volume ------------------------------------------------------------

const Volume kPeloVolumes[] = {
    // No path yet: even mute is refused, and nothing is opened.
    {"MuteWithoutPath", 3, 0, kA, -1, {}, 7},
    {"LoudWithoutPath", 3, 20, kA, -1, {}, 7},
    {"TooLoud", 0, 41, kA, -1, {}, 7},
    {"Negative", 1, -1, kA, -1, {}, 7},
    // Mute sets bit 15 and keeps the attenuation.
    {"MuteEarphone", 0, 0, kA, 0, {rd(0x04, 0x0D0D), wr(0x04, 0x8D0D)}, 0},
    {"MuteSpeaker", 1, 0, kA, 0, {rd(0x02, 0x0E0E), wr(0x02, 0x8E0E)}, 0},
    {"MuteNeither", 2, 0, kA, 0, {rd(0x02, 0x0E0E), wr(0x02, 0x8E0E)}, 0},
    {"Earphone1", 0, 1, kA, 0, {wr(0x04, 0x3F3F)}, 1},
    {"Earphone5", 0, 5, kA, 0, {wr(0x04, 0x2323)}, 5},
    {"Speaker40", 1, 40, kA, 0, {wr(0x02, 0x0101)}, 40},
    // No cap at the top, unlike Orvo's speaker.
    {"Neither36", 2, 36, kA, 0, {wr(0x02, 0x0404)}, 36},
    {"Neither40", 2, 40, kA, 0, {wr(0x02, 0x0101)}, 40},
};

class PeloVolume : public Audio, public testing::WithParamInterface<Volume> {};

TEST_P(PeloVolume, WritesTheVolumeRegisterOnly) {
  const Volume& c = GetParam();
  AudioPath = c.path;
  AudioVolume = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Pelo_AHSetVolume(c.volume), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sessions(), one_each(c.accesses));
  EXPECT_EQ(AudioVolume, c.volume_after);
  EXPECT_EQ(AudioPath, c.path);
}

INSTANTIATE_TEST_SUITE_P(Ah, PeloVolume, testing::ValuesIn(kPeloVolumes), case_name<Volume>);

// ---- Pelo path --------------------------------------------------------------

const PathCase kPeloPaths[] = {
    {"Earphone5A", 0, 5, kA, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), earphone(1), speaker(0), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5),
      wr(0x04, 0x2323)}, false, true},
    {"Earphone5B", 0, 5, kB, 0,
     {rd(0x26, 0xB5F0), rd(0x24, 0x581A), earphone(1), speaker(0), wr(0x26, 0xB5F0), wr(0x24, 0x581A),
      wr(0x04, 0x2323)}, false, true},
    {"EarphoneMuted", 0, 0, kA, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), earphone(1), speaker(0), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5), rd(0x04, 0x0D0D),
      wr(0x04, 0x8D0D)}, false, true},
    {"SpeakerMutedA", 1, 0, kA, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), earphone(0), speaker(1), wr(0x26, 0x4A0F), wr(0x24, 0xA465), rd(0x02, 0x0E0E),
      wr(0x02, 0x8E0E)}, true, false},
    {"SpeakerMutedB", 1, 0, kB, 0,
     {rd(0x26, 0xB5F0), rd(0x24, 0x581A), earphone(0), speaker(1), wr(0x26, 0xB5F0), wr(0x24, 0x5812), rd(0x02, 0x0E0E),
      wr(0x02, 0x8E0E)}, true, false},
    {"Speaker20", 1, 20, kA, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), earphone(0), speaker(1), wr(0x26, 0x4A0F), wr(0x24, 0xA465),
      wr(0x02, 0x1212)}, true, false},
    {"Neither40", 2, 40, kA, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), earphone(0), speaker(0), wr(0x26, 0x4A0F), wr(0x24, 0xA465),
      wr(0x02, 0x0101)}, false, false},
    // An unknown path is refused after the two reads, before any write.
    {"Path5", 5, 20, kA, -1, {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5)}, false, false},
    // A stored volume no volume call could have left is refused before
    // the codec is touched: it would index past the table.
    {"StoredVolumeMinus1", 0, -1, kA, -1, {}, false, false},
    {"StoredVolume41", 1, 41, kA, -1, {}, false, false},
    {"StoredVolumeMin", 2, INT32_MIN, kA, -1, {}, false, false},
    {"PathMinus1", -1, 20, kA, -1, {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5)}, false, false},
};

class PeloPath : public Audio, public testing::WithParamInterface<PathCase> {};

TEST_P(PeloPath, SwitchesClearsBitsAndAppliesTheVolume) {
  const PathCase& c = GetParam();
  preset(c.preset);
  AudioVolume = c.volume;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Pelo_AHSetAudioPath(c.path), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sessions(), one_each(c.accesses));
  EXPECT_EQ(AudioPath, c.result == 0 ? c.path : 3);
  EXPECT_EQ(AudioVolume, c.volume);
  EXPECT_EQ(sb.mixer->speaker(), c.speaker);
  EXPECT_EQ(sb.mixer->earphone(), c.earphone);
  EXPECT_EQ(sb.mixer->reg(0x4C), 0x0F0D) << "Pelo never touches the GPIO configuration";
}

INSTANTIATE_TEST_SUITE_P(Ah, PeloPath, testing::ValuesIn(kPeloPaths), case_name<PathCase>);

// ---- Pelo register access and switches ---------------------------------------

struct PeloCall {
  const char* name;
  int (*call)();
  bool missing;
  unsigned long fault;
  int result;
  Accesses accesses;  // each on a descriptor of its own; none when the mixer is missing
  const char* printed;
};

void PrintTo(const PeloCall& p, std::ostream* os) { *os << p.name; }

int set_10() { return Pelo_AHSetRegister(0x10, 0x1234); }
int get_24() { return Pelo_AHGetRegister(0x24); }
int speaker_on() { return Pelo_AHSetSpeaker(1); }
int earphone_on() { return Pelo_AHSetEarphone(1); }

const PeloCall kPeloCalls[] = {
    {"Set", set_10, false, 0, 0, {wr(0x10, 0x1234)}, ""},
    {"SetNoMixer", set_10, true, 0, -1, {}, "Pelo_AHSetRegister : Mixer Open error\n"},
    {"SetIndexFails", set_10, false, Mixer::kSetIndex, -1, {failed(idx(0x10))},
     "Pelo_AHSetRegister : SNDCTL_SET_AC97_INDEX error\n"},
    {"SetValueFails", set_10, false, Mixer::kSetReg, -1, {failed(wr(0x10, 0x1234))},
     "Pelo_AHSetRegister : SNDCTL_SET_AC97_REG error\n"},
    {"Get", get_24, false, 0, 0xA7E5, {rd(0x24, 0xA7E5)}, ""},
    {"GetNoMixer", get_24, true, 0, -1, {}, ""},
    {"GetIndexFails", get_24, false, Mixer::kSetIndex, -1, {failed(idx(0x24))},
     "Pelo_AHGetRegister : SNDCTL_SET_AC97_INDEX error\n"},
    {"GetReadFails", get_24, false, Mixer::kGetReg, -1, {failed(rd(0x24))},
     "Pelo_AHGetRegister : SNDCTL_GET_AC97_REG error\n"},
    {"Speaker", speaker_on, false, 0, 0, {speaker(1)}, ""},
    {"SpeakerLow16Bits", [] { return Pelo_AHSetSpeaker(0x20001); }, false, 0, 0, {speaker(1)}, ""},
    {"SpeakerNoMixer", speaker_on, true, 0, -1, {}, ""},
    {"SpeakerFails", speaker_on, false, Mixer::kSpeakerEna, -1, {failed(speaker(1))},
     "Pelo_AHSetSpeaker : SNDCTL_AC97_SPEAKER_ENA error\n"},
    {"Earphone", earphone_on, false, 0, 0, {earphone(1)}, ""},
    {"EarphoneLow16Bits", [] { return Pelo_AHSetEarphone(0x10000); }, false, 0, 0, {earphone(0)}, ""},
    {"EarphoneNoMixer", earphone_on, true, 0, -1, {}, ""},
    {"EarphoneFails", earphone_on, false, Mixer::kEarphoneEna, -1, {failed(earphone(1))},
     "Pelo_AHSetEarphone : SNDCTL_AC97_EARPHONE_ENA error\n"},
};

class PeloAccess : public Audio, public testing::WithParamInterface<PeloCall> {};

// Each call opens, does its requests and closes, also when one fails.
TEST_P(PeloAccess, OpensAndClosesAroundIt) {
  const PeloCall& c = GetParam();
  if (c.missing) mixer_missing();
  if (c.fault) fail(c.fault);
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(sessions(), c.missing ? Sessions{kOpenFailed} : one_each(c.accesses));
}

INSTANTIATE_TEST_SUITE_P(Ah, PeloAccess, testing::ValuesIn(kPeloCalls), case_name<PeloCall>);

// ---- Failures inside the sequences -----------------------------------------

struct Failure {
  const char* name;
  bool pelo;  // Pelo's sessions, else Orvo's accesses on a held mixer
  int path;    // AudioPath before
  int volume;  // AudioVolume before
  int (*call)();
  unsigned long fault;
  unsigned nth;
  int result;
  size_t skip;  // leading accesses (Pelo: sessions) not compared
  Accesses accesses;
  const char* printed;
  int path_after, volume_after;  // stored whatever the accesses did
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

const char kGetError[] = "Pelo_AHGetRegister : SNDCTL_GET_AC97_REG error\n";

// Orvo carries on and reports success; a Pelo call carries on too, but
// reports the failed access with -1.
const Failure kFailures[] = {
    // A failed read goes on as 0xFFFF.
    {"OrvoInitReadFails", false, 3, 0, Orvo_AHInit, Mixer::kGetReg, 2, 0, 16,
     {rd(0x24, 0xA7E5), failed(rd(0x26)), wr(0x26, 0xFDFF), wr(0x24, 0xBFE5)}, "", 3, 0},
    {"OrvoInitWriteFails", false, 3, 0, Orvo_AHInit, Mixer::kSetReg, 16, 0, 15,
     {failed(wr(0x22, 0x0F0F)), rd(0x24, 0xA7E5), rd(0x26, 0x4A0F), wr(0x26, 0x480F), wr(0x24, 0xBFE5)}, "", 3, 0},
    {"OrvoVolumeReadFails", false, 0, 0, [] { return Orvo_AHSetVolume(5); }, Mixer::kGetReg, 2, 0, 0,
     {rd(0x26, 0x4A0F), failed(rd(0x24)), wr(0x18, 0x4B0B), wr(0x26, 0x0A0F), wr(0x24, 0xFCFF), wr(0x04, 0x2323)}, "",
     0, 5},
    {"OrvoPathIndexFails", false, 2, 0, [] { return Orvo_AHSetAudioPath(0); }, Mixer::kSetIndex, 1, 0, 0,
     {failed(idx(0x26)), rd(0x24, 0xA7E5), speaker(0), rd(0x4C, 0x0F0D), wr(0x4C, 0x0F0F), wr(0x26, 0xFFFF),
      wr(0x24, 0xA7ED), wr(0x26, 0xBFFF), wr(0x24, 0xA4ED)}, "", 0, 0},
    {"OrvoPathSpeakerOffFails", false, 2, 0, [] { return Orvo_AHSetAudioPath(1); }, Mixer::kSpeakerEna, 1, 0, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), failed(speaker(0)), wr(0x26, 0x4A0F), wr(0x24, 0xA7ED), speaker(1),
      rd(0x4C, 0x0F0D), wr(0x4C, 0x0F0D), wr(0x26, 0x4A0F), wr(0x24, 0xA7AD)}, "", 1, 0},
    {"PeloInitReadFails", true, 3, 0, Pelo_AHInit, Mixer::kGetReg, 2, -1, 22,
     {rd(0x24, 0xA7E5), failed(rd(0x26)), wr(0x26, 0xFDFF), wr(0x24, 0xBFE5)}, kGetError, 3, 0},
    {"PeloInitWriteFails", true, 3, 0, Pelo_AHInit, Mixer::kSetReg, 22, -1, 21,
     {failed(wr(0x18, 0x4808)), rd(0x24, 0xA7E5), rd(0x26, 0x4A0F), wr(0x26, 0x480F), wr(0x24, 0xBFE5)},
     "Pelo_AHSetRegister : SNDCTL_SET_AC97_REG error\n", 3, 0},
    {"PeloMuteReadFails", true, 0, 7, [] { return Pelo_AHSetVolume(0); }, Mixer::kGetReg, 1, -1, 0,
     {failed(rd(0x04)), wr(0x04, 0xFFFF)}, kGetError, 0, 0},
    {"PeloVolumeWriteFails", true, 1, 7, [] { return Pelo_AHSetVolume(20); }, Mixer::kSetReg, 1, -1, 0,
     {failed(wr(0x02, 0x1212))}, "Pelo_AHSetRegister : SNDCTL_SET_AC97_REG error\n", 1, 20},
    {"PeloPathIndexFails", true, 3, 40, [] { return Pelo_AHSetAudioPath(1); }, Mixer::kSetIndex, 1, -1, 0,
     {failed(idx(0x26)), rd(0x24, 0xA7E5), earphone(0), speaker(1), wr(0x26, 0xFFFF), wr(0x24, 0xA465),
      wr(0x02, 0x0101)}, "Pelo_AHGetRegister : SNDCTL_SET_AC97_INDEX error\n", 1, 40},
    {"PeloPathEarphoneFails", true, 3, 5, [] { return Pelo_AHSetAudioPath(0); }, Mixer::kEarphoneEna, 1, -1, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), failed(earphone(1)), speaker(0), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5),
      wr(0x04, 0x2323)}, "Pelo_AHSetEarphone : SNDCTL_AC97_EARPHONE_ENA error\n", 0, 5},
    {"PeloPathVolumeWriteFails", true, 3, 5, [] { return Pelo_AHSetAudioPath(0); }, Mixer::kSetReg, 3, -1, 0,
     {rd(0x26, 0x4A0F), rd(0x24, 0xA7E5), earphone(1), speaker(0), wr(0x26, 0x0A0F), wr(0x24, 0xA4E5),
      failed(wr(0x04, 0x2323))}, "Pelo_AHSetRegister : SNDCTL_SET_AC97_REG error\n", 0, 5},
};

class AhFailure : public Audio, public testing::WithParamInterface<Failure> {};

TEST_P(AhFailure, SequenceGoesOn) {
  const Failure& c = GetParam();
  if (!c.pelo) hold_mixer();
  AudioPath = c.path;
  AudioVolume = c.volume;
  fail(c.fault, c.nth);
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  if (c.pelo) {
    Sessions got = sessions();
    ASSERT_GE(got.size(), c.skip);
    got.erase(got.begin(), got.begin() + long(c.skip));
    EXPECT_EQ(got, one_each(c.accesses));
  } else {
    Accesses got = accesses();
    ASSERT_GE(got.size(), c.skip);
    got.erase(got.begin(), got.begin() + long(c.skip));
    EXPECT_EQ(got, c.accesses);
  }
  EXPECT_EQ(AudioPath, c.path_after);
  EXPECT_EQ(AudioVolume, c.volume_after);
}

INSTANTIATE_TEST_SUITE_P(Ah, AhFailure, testing::ValuesIn(kFailures), case_name<Failure>);

// Every write reports the missing node; the two reads are silent. Nothing
// reached the codec, and the result says so.
TEST_F(Audio, PeloInitWithoutMixerPrintsOncePerWriteAndFails) {
  mixer_missing();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Pelo_AHInit(), -1);
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += "Pelo_AHSetRegister : Mixer Open error\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(sessions(), Sessions(26, kOpenFailed));
}

// The public calls on the Pelo model report the missing mixer; the path and
// the volume asked for are stored all the same.
TEST_F(Audio, PeloWithoutMixerFailsAndStillStores) {
  mixer_missing();
  target = 3;
  AudioVolume = 5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(AHSetAudioPath(0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Pelo_AHSetRegister : Mixer Open error\n"
            "Pelo_AHSetRegister : Mixer Open error\n"
            "Pelo_AHSetRegister : Mixer Open error\n");
  EXPECT_EQ(sessions(), Sessions(7, kOpenFailed));
  EXPECT_EQ(AudioPath, 0);
  clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(AHSetVolume(20), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Pelo_AHSetRegister : Mixer Open error\n");
  EXPECT_EQ(sessions(), Sessions{kOpenFailed});
  EXPECT_EQ(AudioVolume, 20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AHInit(), -1);
  testing::internal::GetCapturedStdout();
}

// ---- Pelo as a whole: the stored volume follows the path -------------------

TEST_F(Audio, PeloVolumeFollowsThePath) {
  int got = kUntouched;
  EXPECT_EQ(Pelo_AHGetAudioPath(&got), 0) << "works before any init";
  EXPECT_EQ(got, 3);
  EXPECT_EQ(Pelo_AHGetVolume(&got), 0);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(Pelo_AHInit(), 0);
  EXPECT_EQ(sb.mixer->reg(0x02), 0x8000);
  EXPECT_EQ(sb.mixer->reg(0x04), 0x8000);
  ASSERT_EQ(Pelo_AHSetAudioPath(0), 0);
  EXPECT_EQ(sb.mixer->reg(0x04), 0x8000) << "volume 0 keeps the earphone muted";
  ASSERT_EQ(Pelo_AHSetVolume(5), 0);
  EXPECT_EQ(sb.mixer->reg(0x04), 0x2323);
  ASSERT_EQ(Pelo_AHSetAudioPath(1), 0);
  EXPECT_EQ(sb.mixer->reg(0x02), 0x2323) << "the volume moves to the master register";
  EXPECT_EQ(sb.mixer->reg(0x04), 0x2323) << "the earphone register is left as it was";
  ASSERT_EQ(Pelo_AHSetVolume(0), 0);
  EXPECT_EQ(sb.mixer->reg(0x02), 0xA323);
  ASSERT_EQ(Pelo_AHSetAudioPath(0), 0);
  EXPECT_EQ(sb.mixer->reg(0x04), 0xA323) << "muted on the new path, attenuation kept";
  EXPECT_TRUE(sb.mixer->earphone());
  EXPECT_FALSE(sb.mixer->speaker());
  EXPECT_EQ(count(vboard::Op::kOpen), count(vboard::Op::kClose));
  EXPECT_EQ(Pelo_AHGetAudioPath(&got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Pelo_AHGetVolume(&got), 0);
  EXPECT_EQ(got, 0);
}

// ---- Dispatch ------------------------------------------------------------------

class AhRefused : public Audio, public testing::WithParamInterface<int> {};

TEST_P(AhRefused, EveryOperationRefusesAndTouchesNothing) {
  target = GetParam();
  AudioPath = 1;
  AudioVolume = 5;
  int out = kUntouched;
  EXPECT_EQ(AHInit(), -1);
  EXPECT_EQ(AHSetVolume(10), -1);
  EXPECT_EQ(AHSetAudioPath(0), -1);
  EXPECT_EQ(AHGetVolume(&out), -1);
  EXPECT_EQ(AHGetAudioPath(&out), -1);
  EXPECT_EQ(AHClose(), -1);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(ops(), Ops{});
  EXPECT_EQ(AudioDrv, -1);
  EXPECT_EQ(AudioPath, 1);
  EXPECT_EQ(AudioVolume, 5);
}

INSTANTIATE_TEST_SUITE_P(Ah, AhRefused, testing::Values(0, 4, -1, 0x7FFFFFFF));

struct Model {
  const char* name;
  int target;
  bool orvo;
};

void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

const Model kModels[] = {{"Orvo1", 1, true}, {"Orvo2", 2, true}, {"Pelo3", 3, false}};

class AhDispatch : public Audio, public testing::WithParamInterface<Model> {};

TEST_P(AhDispatch, ReachesTheModelsVariant) {
  const Model& m = GetParam();
  target = m.target;
  int out = kUntouched;
  EXPECT_EQ(AHGetAudioPath(&out), m.orvo ? -1 : 0) << "only Pelo answers before init";
  EXPECT_EQ(out, m.orvo ? kUntouched : 3);
  ASSERT_EQ(AHInit(), 0);
  // The two init sequences differ in the PC beep register.
  EXPECT_EQ(sb.mixer->reg(0x0A), m.orvo ? 0xFFF0 : 0x7FF0);
  EXPECT_EQ(AudioDrv >= 0, m.orvo);
  // The variants' refusals come back unchanged.
  EXPECT_EQ(AHSetVolume(20), -1) << "no path selected yet";
  EXPECT_EQ(AHSetVolume(41), -1);
  EXPECT_EQ(AHSetAudioPath(5), -1);
  EXPECT_EQ(AHSetAudioPath(0), 0);
  EXPECT_EQ(AHSetVolume(20), 0);
  EXPECT_EQ(sb.mixer->reg(0x04), 0x1212);
  int path = kUntouched, volume = kUntouched;
  EXPECT_EQ(AHGetAudioPath(&path), 0);
  EXPECT_EQ(AHGetVolume(&volume), 0);
  EXPECT_EQ(path, 0);
  EXPECT_EQ(volume, 20);
}

// Orvo closes its descriptor and then refuses; Pelo has nothing to close
// and goes on working.
TEST_P(AhDispatch, CloseByModel) {
  const Model& m = GetParam();
  target = m.target;
  ASSERT_EQ(AHInit(), 0);
  ASSERT_EQ(AHSetAudioPath(1), 0);
  clear();
  EXPECT_EQ(AHClose(), 0);
  EXPECT_EQ(ops(), m.orvo ? Ops{vboard::op::close("/dev/mixer")} : Ops{});
  EXPECT_EQ(AudioDrv, -1);
  int out = kUntouched;
  EXPECT_EQ(AHSetVolume(20), m.orvo ? -1 : 0);
  EXPECT_EQ(AHGetVolume(&out), m.orvo ? -1 : 0);
  EXPECT_EQ(out, m.orvo ? kUntouched : 20);
  EXPECT_EQ(AHClose(), m.orvo ? -1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ah, AhDispatch, testing::ValuesIn(kModels), case_name<Model>);

// A fresh Pelo process has no path: every volume is refused, mute too,
// until a path is set.
TEST_F(Audio, PeloTakesNoVolumeBeforeAPath) {
  target = 3;
  int path = kUntouched;
  EXPECT_EQ(AHGetAudioPath(&path), 0);
  EXPECT_EQ(path, 3);
  EXPECT_EQ(AHSetVolume(0), -1);
  EXPECT_EQ(AHSetVolume(20), -1);
  EXPECT_EQ(AHSetAudioPath(3), -1);
  EXPECT_EQ(AHSetVolume(20), -1);
  EXPECT_EQ(AHSetAudioPath(2), 0);
  EXPECT_EQ(AHSetVolume(0), 0);
  EXPECT_EQ(AHSetVolume(20), 0);
}

}  // namespace
}  // namespace periph_test
