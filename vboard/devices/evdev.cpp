#include "vboard/evdev.h"

#include <cerrno>
#include <cstdint>
#include <deque>

#include "vboard/le.h"
#include "vkernel/kernel.h"

namespace vboard {

namespace {

class EvdevFile : public File {
 public:
  EvdevFile(vkernel::Kernel& k, int reader) : kernel_(k), reader_(reader) {}
  ~EvdevFile() override { kernel_.input().close(reader_); }

  ssize_t read(void* buf, size_t count) override {
    if (count < EvdevNode::kRecord) return -EINVAL;
    // Records the core handed over beyond what the last read had room for
    // wait here, in order, ahead of newer ones.
    // No more of them than the core keeps for a reader: the oldest go.
    for (const vkernel::InputEvent& e : kernel_.input().read(reader_)) {
      if (pending_.size() >= vkernel::InputCore::kReaderQueue) pending_.pop_front();
      pending_.push_back(e);
    }
    if (pending_.empty()) return -EAGAIN;
    auto* out = static_cast<uint8_t*>(buf);
    size_t n = 0;
    for (; n + EvdevNode::kRecord <= count && !pending_.empty(); n += EvdevNode::kRecord) {
      const vkernel::InputEvent& e = pending_.front();
      // The device's timeval is two 32-bit fields; the host's may be wider.
      le::put32(out + n, uint32_t(e.time.tv_sec));
      le::put32(out + n + 4, uint32_t(e.time.tv_usec));
      le::put16(out + n + 8, e.type);
      le::put16(out + n + 10, e.code);
      le::put32(out + n + 12, uint32_t(e.value));
      pending_.pop_front();
    }
    return ssize_t(n);
  }

 private:
  vkernel::Kernel& kernel_;
  int reader_;
  std::deque<vkernel::InputEvent> pending_;
};

}  // namespace

std::unique_ptr<File> EvdevNode::open(int /*flags*/, int* err) {
  const int reader = kernel_.input().open(device_);
  if (reader < 0) {
    *err = reader;
    return nullptr;
  }
  return std::make_unique<EvdevFile>(kernel_, reader);
}

}  // namespace vboard
