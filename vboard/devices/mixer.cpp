/*
 * Serves 16-bit registers in two steps: kSetIndex chooses a register, then kSetReg or kGetReg on
 * the same open file writes or reads it. The choice belongs to the open file, while the registers
 * and the two output switches sit in the shared mixer, so two files can address different
 * registers yet see each other's writes.
 */
#include "vboard/mixer.h"

#include <cerrno>

#include "vboard/le.h"

namespace vboard {

class Mixer::OpenFile : public File {
 public:
  explicit OpenFile(std::shared_ptr<Mixer> drv) : drv_(std::move(drv)) {}

  // Every request carries one 16-bit word.
  RequestTable requests() const override {
    static constexpr RequestRow kRows[] = {
        {kSetIndex, 2, ioc::kWrite, handle},  {kSetReg, 2, ioc::kWrite, handle},
        {kGetReg, 2, ioc::kRead, handle},     {kSpeakerEna, 2, ioc::kWrite, handle},
        {kEarphoneEna, 2, ioc::kWrite, handle},
    };
    return table_of(kRows);
  }

 private:
  static long handle(File& f, Request request, void* arg) { return static_cast<OpenFile&>(f).request(request, arg); }

  long request(Request request, void* arg) {
    auto* value = static_cast<uint8_t*>(arg);
    Mixer& m = *drv_;
    switch (request) {
      case kSetIndex: {
        // Only whole registers exist: an odd number or one past the last is
        // refused rather than silently folded onto another register.
        const uint16_t number = le::u16(value);
        if (number % 2 != 0 || number >= 2 * kRegisters) return -EINVAL;
        // Stored as the even number and halved on use: 6 stands for regs_[3]. A refused number
        // leaves the earlier choice in force.
        addressed_ = number;
        return 0;
      }
      case kSetReg:
        if (addressed_ < 0) return -EINVAL;
        m.regs_[size_t(addressed_) / 2] = le::u16(value);
        return 0;
      case kGetReg:
        if (addressed_ < 0) return -EINVAL;
        le::put16(value, m.regs_[size_t(addressed_) / 2]);
        return 0;
      case kSpeakerEna:
        m.speaker_ = le::u16(value) != 0;
        return 0;
      case kEarphoneEna:
        m.earphone_ = le::u16(value) != 0;
        return 0;
    }
    return -ENOTTY;
  }

  std::shared_ptr<Mixer> drv_;
  // Wider than the 16-bit number, so -1 cannot be mistaken for one.
  int addressed_ = -1;  // none yet
};

std::shared_ptr<Device> Mixer::node() {
  return std::make_shared<ModelNode<Mixer, OpenFile>>(shared_from_this());
}

}  // namespace vboard
