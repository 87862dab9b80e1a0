// hostpoweron / hostpoweroff: switch the host-power line from the shell by
// handing the key-scanner device one command byte. The two programs differ
// only in HOSTPOWER_COMMAND, a command of orvo_board.h. Arguments are
// ignored and nothing is printed: the exit status is 64 if the device cannot
// be opened, else close()'s result (0, or 255 for -1).
#include <fcntl.h>
#include <unistd.h>

#include "orvo_board.h"

#ifndef HOSTPOWER_COMMAND
#error "HOSTPOWER_COMMAND must give the command byte"
#endif

namespace {

constexpr unsigned char kCommand = HOSTPOWER_COMMAND;
constexpr int kExitNoDevice = 64;

}  // namespace

int main() {
  int fd = open("/dev/panelio", O_RDWR | O_NONBLOCK);
  if (fd < 0) return kExitNoDevice;
  // A failed write goes unnoticed on purpose: the status reports the close.
  if (write(fd, &kCommand, 1) < 0) {
  }
  sync();
  return close(fd);
}
