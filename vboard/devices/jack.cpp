/*
 * Gives out a 32-bit status through one read request; each call takes the value from the shared
 * detector at that moment, so an open file keeps no copy.
 */
#include "vboard/jack.h"

#include <cerrno>

#include "vboard/le.h"

namespace vboard {

class JackDetector::OpenFile : public File {
 public:
  explicit OpenFile(std::shared_ptr<const JackDetector> drv) : drv_(std::move(drv)) {}

  RequestTable requests() const override {
    static constexpr RequestRow kRows[] = {{kStatusRequest, 4, ioc::kRead, [](File& f, Request, void* arg) -> long {
                                              le::put32(static_cast<uint8_t*>(arg), static_cast<OpenFile&>(f).drv_->status_);
                                              return 0;
                                            }}};
    return table_of(kRows);
  }

 private:
  // Shared ownership keeps the detector alive while a file is open.
  std::shared_ptr<const JackDetector> drv_;
};

std::shared_ptr<Device> JackDetector::node() {
  return std::make_shared<ModelNode<const JackDetector, OpenFile>>(shared_from_this());
}

}  // namespace vboard
