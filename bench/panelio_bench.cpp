// Time per scan and the speed of the virtual board running the module.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include "vboard/soc.h"
#include "vkernel/kernel.h"

VK_DECLARE_MODULE(panelio)

namespace {

struct Loaded {
  Loaded() {
    kernel.load(vk_module_panelio());
    handle = kernel.chrdevs().open(250, 0, O_RDWR | O_NONBLOCK);
  }
  ~Loaded() {
    kernel.chrdevs().release(handle);
    kernel.unload(vk_module_panelio());
  }
  vboard::Soc soc;
  vkernel::Standalone standalone{&soc};
  vkernel::Kernel& kernel = standalone.kernel;
  int handle;
};

// One scan per iteration; arg 0 idle, 1 all keys held (the ring fills and
// then drops its oldest records, the steady state of a stuck key).
void BM_Scan(benchmark::State& state) {
  Loaded b;
  if (state.range(0)) b.soc.press(0xFF);
  for (auto _ : state) b.kernel.time().advance(10);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1);

// Records through the ring: 8 appended by a scan, 8 taken by a read.
void BM_RingAppendAndTake(benchmark::State& state) {
  Loaded b;
  b.soc.press(0xFF);
  unsigned char buf[8 * 8];
  for (auto _ : state) {
    b.kernel.time().advance(10);
    benchmark::DoNotOptimize(b.kernel.chrdevs().read(b.handle, buf, 8));
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_RingAppendAndTake);

// One simulated hour: 36,000 scans with a key going down and up.
void BM_SimulatedHour(benchmark::State& state) {
  for (auto _ : state) {
    Loaded b;
    for (int minute = 0; minute < 60; ++minute) {
      b.soc.press(0x10);
      b.kernel.time().advance(3000);
      b.soc.release(0x10);
      b.kernel.time().advance(3000);
      unsigned char buf[8 * 600];
      while (b.kernel.chrdevs().read(b.handle, buf, 600) > 0) {
      }
    }
  }
}
BENCHMARK(BM_SimulatedHour)->Unit(benchmark::kMillisecond);

}  // namespace
