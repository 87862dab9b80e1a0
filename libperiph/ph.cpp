// PH: the power microcontroller on the second serial port. A query sends a
// 6-byte request frame and scans what comes back, one byte per poll,
// through a 6-byte window until an answer frame completes in it.
#include <fcntl.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "periph.h"

namespace {

constexpr int kFrameSize = 6;
constexpr unsigned char kStartMarker = 0x55;
constexpr unsigned char kEndMarker = 0xFE;
constexpr unsigned char kAcInCommand = 0xC0;
constexpr unsigned char kPowerOffCommand = 0xE0;
constexpr unsigned char kAcNotIn = 3;   // data 2 of an AC-in answer
constexpr unsigned char kPowerOff = 1;  // data 2 of a power-off answer

constexpr int kAttempts = 6;
constexpr long kPauseNs = 10 * 1000 * 1000;
constexpr long kPollNs = 1000 * 1000;
constexpr int kIdlePolls = 100;
// The microcontroller sends its first byte within 100 empty polls of the
// pause and each further byte within 100 more, so even the slowest answer
// it may give fits in 600 polls. A line that never falls silent would
// otherwise hold an attempt for ever, each byte restarting the idle count;
// at 1000 polls (about a second) the attempt ends as if nothing had come.
constexpr int kMaxPollsPerAttempt = 1000;
// More than this many whole seconds of input without a pause, and the
// drain gives up.
constexpr long kDrainSeconds = 2;

static_assert(sizeof(Queue) == kFrameSize, "the window holds one frame");
static_assert(sizeof(CMD_AC_JACK_READ) == 2 * kFrameSize, "two request frames");

// The slot an index stands for. The indices are exported and a caller may
// have written anything into them: the arithmetic is wide and the result
// never negative, so no value reaches outside the window.
int slot(long long index) {
  const long long r = index % kFrameSize;
  return static_cast<int>(r < 0 ? r + kFrameSize : r);
}

// Sleeps the whole time, relative to now, as the device's kernel sleeps
// it: a signal that cuts it short leaves the rest to be slept.
void sleep_ns(long ns) {
  timespec left{0, ns};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A read that fails counts as one that yielded no byte.
bool read_byte(unsigned char* byte) {
  return read(ttyS1, byte, 1) == 1;
}

// Throws away what is pending; false, with the message, when input keeps
// coming for too long.
bool drain(const char* name) {
  timeval start;
  gettimeofday(&start, nullptr);
  unsigned char byte;
  while (read_byte(&byte)) {
    timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_sec - start.tv_sec > kDrainSeconds) {
      std::printf("%s : Time Out!!\n", name);
      return false;
    }
  }
  return true;
}

// The polls of one attempt, each followed by its own 1 ms sleep. They end
// at the awaited answer, after 100 empty polls in a row, or at the cap.
void await_answer(const int* awaited) {
  int idle = 0;
  for (int poll = 0; poll < kMaxPollsPerAttempt; ++poll) {
    unsigned char byte;
    if (read_byte(&byte)) {
      idle = 0;
      PHProtocolQ(byte);
      if (PHProtocolCheck() == 1 && PHProtocolCatch() == 1 && *awaited != -1) return;
    } else {
      ++idle;
    }
    sleep_ns(kPollNs);
    if (idle == kIdlePolls) return;
  }
}

int query(int frame, int* awaited, const char* name, int* state) {
  if (ttyS1 < 0) return -1;
  if (!drain(name)) return -1;
  const unsigned char* request = CMD_AC_JACK_READ + frame * kFrameSize;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t sent = write(ttyS1, request, kFrameSize);
    (void)sent;
    tcflush(ttyS1, TCIFLUSH);
    sleep_ns(kPauseNs);
    *awaited = -1;
    await_answer(awaited);
    if (*awaited >= 0) {
      *state = *awaited;
      return 0;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

int ttyS1 = -1;
struct termios oldio;
struct termios newio;
unsigned char Queue[6];
int rx_sp = 0;
int rx_ep = 0;
int AcInFlag = -1;
int PowerOffFlag = -1;
const unsigned char CMD_AC_JACK_READ[12] = {
    kStartMarker, kAcInCommand,     0, 0, kAcInCommand,     kEndMarker,
    kStartMarker, kPowerOffCommand, 0, 0, kPowerOffCommand, kEndMarker,
};

// Blocking mode on purpose: with VMIN and VTIME at 0 a read returns at once
// anyway, and nothing is inherited from the settings found. While the port
// is open it already runs our settings, so only the first Init finds the
// ones PHClose must put back.
int PHInit(void) {
  const bool was_open = ttyS1 >= 0;
  ttyS1 = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  if (ttyS1 < 0) return -1;
  if (!was_open) tcgetattr(ttyS1, &oldio);
  std::memset(&newio, 0, sizeof newio);
  newio.c_iflag = IGNPAR;
  newio.c_oflag = 0;
  newio.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
  newio.c_lflag = 0;
  newio.c_line = 0;
  newio.c_cc[VMIN] = 0;
  newio.c_cc[VTIME] = 0;
  tcflush(ttyS1, TCIFLUSH);
  tcsetattr(ttyS1, TCSANOW, &newio);
  return 0;
}

void PHProtocolQ(unsigned char byte) {
  const int w = slot(rx_ep);
  rx_ep = w;
  Queue[w] = byte;
  rx_ep = w + 1;
  if (w == slot(rx_sp)) rx_sp = slot(w + 1);
}

int PHProtocolCheck(void) {
  const long long start = rx_sp;
  return Queue[slot(start + 5)] == kEndMarker && Queue[slot(start)] == kStartMarker ? 1 : 0;
}

int PHProtocolCatch(void) {
  const long long start = rx_sp;
  const unsigned char command = Queue[slot(start + 1)];
  const unsigned char data1 = Queue[slot(start + 2)];
  const unsigned char data2 = Queue[slot(start + 3)];
  const unsigned char checksum = Queue[slot(start + 4)];
  if (checksum != static_cast<unsigned char>(command + data1 + data2)) return 0;
  if (command == kAcInCommand) {
    AcInFlag = data2 != kAcNotIn ? 1 : 0;
    return 1;
  }
  if (command == kPowerOffCommand) {
    PowerOffFlag = data2 == kPowerOff ? 1 : 0;
    return 1;
  }
  return 0;
}

int PHGetJackStatus(int* ac_in) {
  return query(0, &AcInFlag, "PHGetJackStatus", ac_in);
}

int PHGetPowerStatus(int* power_off) {
  return query(1, &PowerOffFlag, "PHGetPowerStatus", power_off);
}

int PHClose(void) {
  if (ttyS1 < 0) return -1;
  tcflush(ttyS1, TCIFLUSH);
  tcsetattr(ttyS1, TCSANOW, &oldio);
  close(ttyS1);
  ttyS1 = -1;
  return 0;
}

}  // extern "C"
