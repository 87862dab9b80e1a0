// Random sequences of opens, reads, writes, closes, clock moves (taken at
// once or at a chosen kernel call) and key lines against the module. It
// must never break the ring's bound, hand out a malformed record, misuse the
// kernel or the bus, or leave memory or a timer behind once all is closed.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "panelio_shim.h"
#include "vboard/soc.h"
#include "vkernel/kernel.h"

VK_DECLARE_MODULE(panelio)

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "panelio_fuzz: %s\n", what);
  std::abort();
}

void check_records(const uint8_t* b, ssize_t n, size_t count) {
  if (n < 0 || static_cast<size_t>(n) > count) fail("read returned more records than asked");
  for (ssize_t i = 0; i < n; ++i, b += 8) {
    unsigned type = b[0] | b[1] << 8, code = b[2] | b[3] << 8;
    if (type < 1 || type > 3 || code == 0 || code > 255) fail("malformed record");
    if (b[4] | b[5] | b[6] | b[7]) fail("reserved bytes not zero");
    if (code == 128 && type == 2) fail("held record for the modifier");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vboard::Soc soc;
  vkernel::Standalone box(&soc);
  vkernel::Kernel& k = box.kernel;
  const vkernel::ModuleRef mod = vk_module_panelio();
  if (k.load(mod) != 0) fail("load");
  std::vector<int> open;
  std::vector<uint8_t> buf(64 * 8);

  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i], arg = data[i + 1];
    switch (op % 8) {
      case 0:
        if (open.size() < 4) {
          int h = k.chrdevs().open(250, 0, O_RDWR);
          if (h > 0) open.push_back(h);
        }
        break;
      case 1:
        if (!open.empty()) {
          k.chrdevs().release(open[arg % open.size()]);
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(arg % open.size()));
        }
        break;
      case 2:
        if (!open.empty()) {
          size_t count = arg % 65;
          check_records(buf.data(), k.chrdevs().read(open[arg % open.size()], buf.data(), count), count);
        }
        break;
      case 3:
        if (!open.empty() && k.chrdevs().write(open[0], &arg, 1 + arg % 3) != 1 + arg % 3) fail("write count");
        break;
      case 4: k.time().advance(arg % 40); break;
      case 5: soc.set_keys(arg); break;
      case 6: k.time().raise_clock(arg % 20, arg % 7); break;
      case 7: k.memory().fail_next(); break;
    }
    if (panelio_shim_has_block() && panelio_shim_pending() > 4095) fail("more than 4095 pending");
    if (!k.violations().empty()) fail(k.violations()[0].c_str());
    if (!soc.faults().empty()) fail(soc.faults()[0].c_str());
  }
  k.memory().fail_next(0);
  k.time().advance(0);
  for (int h : open) k.chrdevs().release(h);
  if (panelio_shim_has_block()) fail("block left after the last close");
  if (k.memory().live() != 0 || k.time().pending_timers() != 0) fail("memory or timer left behind");
  if (k.unload(mod) != 0) fail("unload");
  return 0;
}
