// Runs a number of panelio scans for callgrind to count:
//   panelio_scan_count idle|keys|keys-full SCANS
// keys: all eight keys down, the ring drained after every scan (a reader
// keeping up); keys-full: the same on a full ring, so every record drops the
// oldest. Under callgrind with --toggle-collect=key_device_timer the fill is
// counted too; run.sh takes it off by also running 0 scans.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vboard/soc.h"
#include "vkernel/kernel.h"

VK_DECLARE_MODULE(panelio)

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: panelio_scan_count idle|keys|keys-full SCANS\n");
    return 2;
  }
  std::string mode = argv[1];
  unsigned long scans = std::strtoul(argv[2], nullptr, 0);
  vboard::Soc soc;
  vkernel::Standalone standalone(&soc);
  vkernel::Kernel& kernel = standalone.kernel;
  if (kernel.load(vk_module_panelio()) != 0) return 1;
  int h = kernel.chrdevs().open(250, 0, O_RDWR | O_NONBLOCK);
  if (h < 0) return 1;
  if (mode != "idle") soc.press(0xFF);
  if (mode == "keys-full") kernel.time().advance(10 * 600);  // 4800 records into 4095 places
  unsigned char buf[8 * 8];
  for (unsigned long i = 0; i < scans; ++i) {
    kernel.time().advance(10);
    if (mode == "keys") kernel.chrdevs().read(h, buf, 8);
  }
  kernel.chrdevs().release(h);
  kernel.unload(vk_module_panelio());
  return 0;
}
