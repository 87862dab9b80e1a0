// The rules FH, KH, TH, DH and IH share: Init stores whatever the open gave,
// operations refuse while the descriptor is negative and then leave their
// out-parameter alone, Close returns the family to not open. One table of
// cases, run for every family.
#include <fcntl.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <tuple>

#include "fixture.h"

namespace periph_test {
namespace {

// A case reaches the library only through the pointers in its row, so a family added to the table
// is put through the whole list of cases.
struct Family {
  const char* name;
  const char* node;
  int open_flags;
  // Points at the library's global itself, so a case reads the current value even though the row
  // is copied into the test parameter.
  int* descriptor;
  int (*init)();
  int (*close)();
  // An operation that needs the family open and delivers a value.
  int (*get)(int*);
  // True where Init on an open family returns -1 and keeps its descriptor; false where it opens
  // the node again and overwrites the descriptor.
  bool refuses_reinit;
};

// FHInit takes a path, so a lambda without captures binds it to fit the argument-free init
// pointer. FH is also the one row that expects an open without O_NONBLOCK.
const Family kFamilies[] = {
    {"FH", "/dev/fb0", O_RDWR, &FBDrv, [] { return FHInit("/dev/fb0"); }, FHClose, FHGetLcdBacklight, false},
    {"KH", "/dev/panelio", O_RDWR | O_NONBLOCK, &Panelio, KHInit, KHClose, KHGetLedStatus, false},
    {"TH", "/dev/ts", O_RDWR | O_NONBLOCK, &TouchDrv, THInit, THClose, THGetBatteryStatus, false},
    {"DH", "/dev/detect_drv2", O_RDWR | O_NONBLOCK, &DetectDrv, DHInit, DHClose, DHGetJackStatus, true},
    {"IH", "/dev/i2cdrv", O_RDWR | O_NONBLOCK, &I2CDrv, IHInit, IHClose, IHGetVideoMode, false},
};

void PrintTo(const Family& f, std::ostream* os) {
  *os << f.name;
}

// Declared early because Case names it in a function pointer, while the base of Conventions is
// built on Case.
class Conventions;

struct Case {
  const char* name;
  void (*run)(Conventions& t, const Family& f);
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The helpers are public because the cases are plain lambdas that get the fixture by reference,
// not members of it. Five families times eight cases give 40 tests, each with its own board and
// reset globals.
class Conventions : public OnBoard, public testing::WithParamInterface<std::tuple<Family, Case>> {
 public:
  // The result is the descriptor a successful open returned, or the negated errno of a failed one,
  // such as -ENOENT.
  vboard::NodeOp open_op(const Family& f, int result) const { return vboard::op::open(f.node, f.open_flags, result); }
  vboard::NodeOp close_op(const Family& f) const { return vboard::op::close(f.node); }

  // Empties the log first so that only the refused call is judged. A case must therefore check its
  // own operations before it calls this.
  void expect_refused(const Family& f) {
    clear();
    int out = kUntouched;
    EXPECT_EQ(f.get(&out), -1);
    EXPECT_EQ(out, kUntouched) << "out-parameter written by a refused operation";
    EXPECT_TRUE(ops().empty()) << "a refused operation reached the device";
  }

  void expect_working(const Family& f) {
    int out = kUntouched;
    EXPECT_EQ(f.get(&out), 0);
    EXPECT_NE(out, kUntouched) << "out-parameter not written on success";
  }

  void missing(const Family& f) { sb.nodes.inject(vboard::Fault::missing(f.node)); }
};

const Case kCases[] = {
    {"OperationBeforeInit", [](Conventions& t, const Family& f) { t.expect_refused(f); }},
    {"CloseWhileNotOpen",
     [](Conventions& t, const Family& f) {
       EXPECT_EQ(f.close(), -1);
       EXPECT_EQ(*f.descriptor, -1);
       EXPECT_TRUE(t.ops().empty());
     }},
    {"InitOpensTheNode",
     [](Conventions& t, const Family& f) {
       ASSERT_EQ(f.init(), 0);
       ASSERT_GE(*f.descriptor, 0);
       EXPECT_EQ(t.ops(), std::vector<vboard::NodeOp>{t.open_op(f, *f.descriptor)});
       t.expect_working(f);
     }},
    {"CloseClosesAndOperationsRefuse",
     [](Conventions& t, const Family& f) {
       ASSERT_EQ(f.init(), 0);
       // Kept because Close sets the global to -1, and the number is needed below to ask whether
       // the node is really released.
       int fd = *f.descriptor;
       t.clear();
       EXPECT_EQ(f.close(), 0);
       EXPECT_EQ(*f.descriptor, -1);
       EXPECT_EQ(t.ops(), std::vector<vboard::NodeOp>{t.close_op(f)});
       EXPECT_FALSE(t.sb.nodes.owns(fd));
       t.expect_refused(f);
       EXPECT_EQ(f.close(), -1) << "a second Close";
     }},
    {"InitAfterCloseOpensAgain",
     [](Conventions& t, const Family& f) {
       ASSERT_EQ(f.init(), 0);
       ASSERT_EQ(f.close(), 0);
       t.clear();
       ASSERT_EQ(f.init(), 0);
       ASSERT_GE(*f.descriptor, 0);
       EXPECT_EQ(t.ops(), std::vector<vboard::NodeOp>{t.open_op(f, *f.descriptor)});
       t.expect_working(f);
     }},
    {"SecondInit",
     [](Conventions& t, const Family& f) {
       ASSERT_EQ(f.init(), 0);
       int first = *f.descriptor;
       t.clear();
       if (f.refuses_reinit) {
         EXPECT_EQ(f.init(), -1);
         EXPECT_EQ(*f.descriptor, first);
         EXPECT_TRUE(t.ops().empty()) << "the refused Init opened the node";
       } else {
         EXPECT_EQ(f.init(), 0);
         // The first descriptor is still open, so its number cannot be handed out again and a
         // second open must give a different one.
         EXPECT_NE(*f.descriptor, first);
         EXPECT_EQ(t.ops(), std::vector<vboard::NodeOp>{t.open_op(f, *f.descriptor)});
       }
       EXPECT_TRUE(t.sb.nodes.owns(first)) << "the first descriptor was closed";
       t.expect_working(f);
     }},
    {"FailedInitLeavesMinusOne",
     [](Conventions& t, const Family& f) {
       t.missing(f);
       EXPECT_EQ(f.init(), -1);
       EXPECT_EQ(*f.descriptor, -1);
       EXPECT_EQ(t.ops(), std::vector<vboard::NodeOp>{t.open_op(f, -ENOENT)});
       t.expect_refused(f);
       EXPECT_EQ(f.close(), -1);
     }},
    {"FailedInitOnAnOpenFamily",
     [](Conventions& t, const Family& f) {
       ASSERT_EQ(f.init(), 0);
       int first = *f.descriptor;
       // Injected after the first Init has succeeded, so the fault meets only the second one.
       t.missing(f);
       t.clear();
       EXPECT_EQ(f.init(), -1);
       if (f.refuses_reinit) {
         EXPECT_EQ(*f.descriptor, first);
         EXPECT_TRUE(t.ops().empty());
         t.expect_working(f);
       } else {
         // The failed open's result is stored like any other.
         EXPECT_EQ(*f.descriptor, -1);
         EXPECT_EQ(t.ops(), std::vector<vboard::NodeOp>{t.open_op(f, -ENOENT)});
         t.expect_refused(f);
       }
     }},
};

TEST_P(Conventions, Hold) {
  const Family& f = std::get<0>(GetParam());
  const Case& c = std::get<1>(GetParam());
  // An ASSERT inside a case returns from that lambda only, so the capture is still ended below.
  // The silence holds for the calls in the table; IHSetVideoMode, which is not among them, does
  // print for an unknown mode.
  testing::internal::CaptureStdout();
  c.run(*this, f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the families print nothing";
}

INSTANTIATE_TEST_SUITE_P(Families, Conventions,
                         testing::Combine(testing::ValuesIn(kFamilies), testing::ValuesIn(kCases)),
                         [](const testing::TestParamInfo<Conventions::ParamType>& info) {
                           // Joins both names, as in "FH_SecondInit", which keeps the names unique
                           // and within the letters, digits and underscores gtest accepts.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace periph_test
