#include "vboard/mixer.h"

#include <cerrno>
#include <cstring>

namespace vboard {

namespace {

class MixerFile : public File {
 public:
  explicit MixerFile(Mixer& drv) : drv_(drv) {}
  long ioctl(Request request, void* arg) override { return drv_.request(&addressed_, request, arg); }
  // Unknown requests record nothing: their size field says nothing about
  // what the caller passed.
  size_t ioctl_arg_size(Request request) const override { return Mixer::known(request) ? 2 : 0; }

 private:
  Mixer& drv_;
  int addressed_ = -1;  // none yet
};

}  // namespace

std::unique_ptr<File> Mixer::open(int /*flags*/, int* /*err*/) { return std::make_unique<MixerFile>(*this); }

bool Mixer::known(Request request) {
  // The kernel takes the request as 32 bits; so does the model.
  request &= 0xffffffffUL;
  return request == kSetIndex || request == kSetReg || request == kGetReg || request == kSpeakerEna ||
         request == kEarphoneEna;
}

long Mixer::request(int* addressed, Request request, void* arg) {
  if (!known(request)) return -ENOTTY;
  if (!arg) return -EFAULT;
  request &= 0xffffffffUL;
  uint16_t value = 0;
  if (request != kGetReg) std::memcpy(&value, arg, sizeof value);
  switch (request) {
    case kSetIndex:
      // Only whole registers exist: an odd number or one past the last is
      // refused rather than silently folded onto another register.
      if (value % 2 != 0 || value >= 2 * kRegisters) return -EINVAL;
      *addressed = value;
      return 0;
    case kSetReg:
      if (*addressed < 0) return -EINVAL;
      regs_[size_t(*addressed) / 2] = value;
      return 0;
    case kGetReg:
      if (*addressed < 0) return -EINVAL;
      value = regs_[size_t(*addressed) / 2];
      std::memcpy(arg, &value, sizeof value);
      return 0;
    case kSpeakerEna:
      speaker_ = value != 0;
      return 0;
    case kEarphoneEna:
      earphone_ = value != 0;
      return 0;
  }
  return -ENOTTY;
}

}  // namespace vboard
