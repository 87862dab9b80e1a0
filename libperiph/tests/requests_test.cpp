// The request numbers the library sends are the device kernel's: equal to
// the MIPS layout built field by field, and, in the cross build, to what the
// cross-compiler's own _IO/_IOR/_IOW make of them.
#if defined(__mips__)
#include <sys/ioctl.h>
#endif

#include <gtest/gtest.h>

#include <ostream>

#include "requests.h"
#include "vboard/machine.h"

namespace {

namespace ioc = vboard::ioc;

struct Req {
  const char* name;
  unsigned long ours;
  unsigned long device;  // the value the device's drivers expect
  unsigned long layout;  // direction, type, number and size put together
  unsigned long mips;    // the cross-compiler's encoding; 0 off MIPS
};

void PrintTo(const Req& r, std::ostream* os) {
  *os << r.name;
}

#if defined(__mips__)
#define MIPS(x) (x)
#else
#define MIPS(x) 0UL
#endif

const Req kRequests[] = {
    {"FbControl", periph::kFbControl, 0x46FF, ioc::make(0, 'F', 0xFF, 0), MIPS(_IOC(0, 'F', 0xFF, 0))},
    {"Battery", periph::kBatteryRead, 0x4002660E, ioc::make(ioc::kRead, 'f', 14, 2), MIPS(_IOR('f', 14, short))},
    {"Jack", periph::kJackRead, 0x40046400, ioc::make(ioc::kRead, 'd', 0, 4), MIPS(_IOR('d', 0, int))},
    {"LcdPowerOff", periph::kLcdPowerOff, 0x20007412, ioc::make(ioc::kNone, 't', 18, 0), MIPS(_IO('t', 18))},
    {"LcdPowerOn", periph::kLcdPowerOn, 0x20007413, ioc::make(ioc::kNone, 't', 19, 0), MIPS(_IO('t', 19))},
    {"Mode0", periph::kVideoMode0, 0x2000740B, ioc::make(ioc::kNone, 't', 11, 0), MIPS(_IO('t', 11))},
    {"Mode9", periph::kVideoMode9, 0x2000740C, ioc::make(ioc::kNone, 't', 12, 0), MIPS(_IO('t', 12))},
    {"Mode10", periph::kVideoMode10, 0x2000740D, ioc::make(ioc::kNone, 't', 13, 0), MIPS(_IO('t', 13))},
    {"Mode13", periph::kVideoMode13, 0x2000740E, ioc::make(ioc::kNone, 't', 14, 0), MIPS(_IO('t', 14))},
    {"Mode14", periph::kVideoMode14, 0x2000740F, ioc::make(ioc::kNone, 't', 15, 0), MIPS(_IO('t', 15))},
    {"MoveFocus", periph::kMoveFocus, 0x80147410, ioc::make(ioc::kWrite, 't', 16, 20), MIPS(_IOW('t', 16, int[5]))},
    {"Gamma", periph::kGammaCorrection, 0x80147411, ioc::make(ioc::kWrite, 't', 17, 20), MIPS(_IOW('t', 17, int[5]))},
};

class Requests : public testing::TestWithParam<Req> {};

TEST_P(Requests, AreTheDevicesNumbers) {
  const Req& r = GetParam();
  EXPECT_EQ(r.ours, r.device);
  EXPECT_EQ(r.ours, r.layout);
#if defined(__mips__)
  EXPECT_EQ(r.ours, r.mips) << "the cross-compiler encodes it differently";
#endif
}

INSTANTIATE_TEST_SUITE_P(Libperiph, Requests, testing::ValuesIn(kRequests),
                         [](const testing::TestParamInfo<Req>& info) { return std::string(info.param.name); });

}  // namespace
