// touchcal: three-point calibration of the touch panel against the LCD, and
// a drawing test that shows the stored calibration at work.
#include "touchcal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_ts_mode;
uint8_t Sampling_pos;
POINT Raw_sample[kRingSlots];
uint8_t queue_ep;
uint8_t queue_sp;
uint8_t buff_count;
POINT Screen_sample[kTargetCount];
int16_t Old_pos_x;
int16_t Old_pos_y;

int fbfd = -1;
struct fb_fix_screeninfo finfo;
struct fb_var_screeninfo vinfo;
int32_t screensize;
char* fbp;

namespace {

constexpr char kFbDevice[] = "/dev/fb0";
constexpr char kCaliDir[] = "/mnt/hd/system";

constexpr int kScreenWidth = 480;
constexpr int kScreenHeight = 272;

constexpr uint32_t kInkColor = 0xFF000000;
constexpr uint32_t kClearColor32 = 0xFFFDFDFD;
constexpr uint32_t kClearColor16 = 0x07E0;

// A press needs this many catch-ups of the ring (27 samples) before every
// slot the average reads holds a sample of that press.
constexpr uint8_t kMinBuffCount = 3;

// Slots 2..22: the ones that hold a whole sample once the ring has gone
// round; the average trims the extremes of these 21.
constexpr int kAvgFirstSlot = 2;
constexpr int kAvgLastSlot = 22;
constexpr int kAvgTrimmedCount = kAvgLastSlot - kAvgFirstSlot + 1 - 2;

// Pen-up in this corner clears the drawing test's screen.
constexpr uint32_t kClearCornerX = 470;
constexpr uint32_t kClearCornerY = 262;

volatile sig_atomic_t g_stop_requested = 0;

void request_stop(int) {
  g_stop_requested = 1;
}

// The shell command's outcome cannot change what follows: the save reports
// its own failure later.
void ensure_cali_dir() {
  if (access(kCaliDir, F_OK) != 0) {
    ignore_result(system("mkdir /mnt/hd/system"));
    ignore_result(system("sync"));
  }
}

// The drawing test has no natural end; it runs until the user stops it and
// then shuts down like a calibration run. A calibration stopped halfway ends
// the same way, after the driver has its calibration back. The handler only
// sets the flag; the loop acts on it between two polls.
void install_stop_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void release_fb() {
  munmap(fbp, static_cast<size_t>(screensize));
  close(fbfd);
  fbp = nullptr;
  fbfd = -1;
}

// Stores one pixel unless its bytes leave the mapping. The offsets come from
// the driver and the coordinates from the pen, so the location is computed
// in 64 bits where it cannot wrap back into the mapping.
void store_pixel(uint32_t xx, uint32_t yy, uint32_t color) {
  const uint64_t bytes_per_pixel = vinfo.bits_per_pixel / 8;
  const uint64_t location =
      (uint64_t{xx} + vinfo.xoffset) * bytes_per_pixel + (uint64_t{yy} + vinfo.yoffset) * finfo.line_length;
  if (vinfo.bits_per_pixel == 32) {
    if (screensize >= 4 && location <= static_cast<uint64_t>(screensize) - 4) {
      memcpy(fbp + location, &color, 4);
    }
  } else {
    const uint16_t pixel = static_cast<uint16_t>(color);
    if (screensize >= 2 && location <= static_cast<uint64_t>(screensize) - 2) {
      memcpy(fbp + location, &pixel, 2);
    }
  }
}

int16_t cut16(uint32_t v) {
  return static_cast<int16_t>(v);
}

int drawing_test_event(const TS_DRV_PARAM* pMsg) {
  switch (pMsg->event) {
    case TS_EVENT_PEN_DOWN:
      printf("\t\t%s : event = TS_EVENT_PEN_DOWN, x=%d, y=%d\n", "Touch_MsgHandler", static_cast<int>(pMsg->x),
             static_cast<int>(pMsg->y));
      PutPixel(pMsg->x, pMsg->y, kInkColor);
      break;
    case TS_EVENT_PEN_MOVE:
      printf("\t\t%s : event = TS_EVENT_PEN_MOVE, x=%d, y=%d\n", "Touch_MsgHandler", static_cast<int>(pMsg->x),
             static_cast<int>(pMsg->y));
      DrawLine(Old_pos_x, Old_pos_y, cut16(pMsg->x), cut16(pMsg->y), kInkColor);
      break;
    case TS_EVENT_PEN_UP:
      printf("\t\t%s : event = TS_EVENT_PEN_UP, x=%d, y=%d\n", "Touch_MsgHandler", static_cast<int>(pMsg->x),
             static_cast<int>(pMsg->y));
      PutPixel(pMsg->x, pMsg->y, kInkColor);
      if (pMsg->x >= kClearCornerX && pMsg->y >= kClearCornerY) {
        Clear_Screen();
      }
      break;
    default:
      break;
  }
  Old_pos_x = cut16(pMsg->x);
  Old_pos_y = cut16(pMsg->y);
  return 0;
}

int calibration_event(const TS_DRV_PARAM* pMsg) {
  printf("\t\t\t\t%s : event = %d, x=%d, y=%d, Sampling_pos=%d\n", "Touch_MsgHandler", static_cast<int>(pMsg->event),
         static_cast<int>(pMsg->x), static_cast<int>(pMsg->y), Sampling_pos);

  switch (pMsg->event) {
    case TS_EVENT_PEN_DOWN:
    case TS_EVENT_PEN_MOVE: {
      const POINT sample = {static_cast<int32_t>(pMsg->x), static_cast<int32_t>(pMsg->y)};
      Touch_Sample_Q(&sample);
      break;
    }
    case TS_EVENT_PEN_UP:
      Clear_Screen();
      if (buff_count < kMinBuffCount) {
        printf("\n\nGet More Sample data..!! \n");
        Clear_Sample_Q();
        break;
      }
      Avrage_Sample(&Screen_sample[Sampling_pos]);
      printf("\n\nAverage : x=%d, y=%d, Sampling_pos=%d\n", Screen_sample[Sampling_pos].x,
             Screen_sample[Sampling_pos].y, Sampling_pos);
      if (Sampling_pos < kTargetCount - 1) {
        ++Sampling_pos;
        Clear_Sample_Q();
        break;
      }
      // Three presses at one spot or on one line (a slip, a pen resting on
      // the panel) give no matrix. The driver stays in raw reporting with
      // the calibration it had, the file stays as it is, and the operator
      // goes round again from the first target.
      if (!cali_data_usable(Screen_sample)) {
        printf("Calibration points on one line..!! Start again from the first target..!!\n");
        Sampling_pos = 0;
        Clear_Sample_Q();
        break;
      }
      // Last target: the driver goes back to display positions before it
      // gets the new matrix, so the applications find it calibrated.
      g_ts_mode = 0;
      ts_drv_set_mode(0);
      printf("Touch screen test Mode...\n");
      ts_drv_set_cali_data(Screen_sample);
      return -1;
    default:
      break;
  }

  Draw_cali_position(static_cast<uint32_t>(DisplaySample[Sampling_pos].x),
                     static_cast<uint32_t>(DisplaySample[Sampling_pos].y));
  return 0;
}

}  // namespace

void Usage_print(void) {
  printf("usage: touchcal -option \n");
  printf("  -option \n");
  printf("   c : touch screen calibration mode\n");
  printf("   t : calibration data loading & Test mode\n");
}

int Touch_MsgHandler(TS_DRV_PARAM* pMsg) {
  if (g_ts_mode != 0) {
    return calibration_event(pMsg);
  }
  return drawing_test_event(pMsg);
}

// Each sample takes two slots (x in one, y in the next) while the start index
// moves by one per catch-up; buff_count therefore counts 13 samples a step,
// up to 255, which is what the acceptance test of a press relies on.
void Touch_Sample_Q(const POINT* p) {
  queue_ep = static_cast<uint8_t>(queue_ep % kRingSlots);
  if (queue_ep == queue_sp) {
    queue_sp = static_cast<uint8_t>((queue_sp + 1) % kRingSlots);
    // Held at its top: wrapping would make a long press look like a short
    // one and reject it.
    if (buff_count < UINT8_MAX) {
      ++buff_count;
    }
    printf("\t\t %s : buff_count = %d \n", "Touch_Sample_Q", buff_count);
  }
  Raw_sample[queue_ep].x = p->x;
  ++queue_ep;
  // An x in the last slot has no slot after it for its y. The y is dropped
  // rather than wrapped: the average never reads slots 0, 1, 23 and 24, and
  // the indices still advance as they always have.
  if (queue_ep < kRingSlots) {
    Raw_sample[queue_ep].y = p->y;
  }
  ++queue_ep;
}

void Clear_Sample_Q(void) {
  queue_ep = 0;
  queue_sp = 0;
  buff_count = 0;
  memset(Raw_sample, 0, sizeof Raw_sample);
}

void Avrage_Sample(POINT* p) {
  uint32_t sumX = 0;
  uint32_t sumY = 0;
  uint16_t raw_x_max = 0;
  uint16_t raw_x_min = 0;
  uint16_t raw_y_max = 0;
  uint16_t raw_y_min = 0;

  for (int i = kAvgFirstSlot; i <= kAvgLastSlot; ++i) {
    const int32_t x = Raw_sample[i].x;
    const int32_t y = Raw_sample[i].y;
    sumX += static_cast<uint32_t>(x);
    sumY += static_cast<uint32_t>(y);
    if (i == kAvgFirstSlot) {
      raw_x_max = raw_x_min = static_cast<uint16_t>(x);
      raw_y_max = raw_y_min = static_cast<uint16_t>(y);
      continue;
    }
    if (x > raw_x_max) raw_x_max = static_cast<uint16_t>(x);
    if (x < raw_x_min) raw_x_min = static_cast<uint16_t>(x);
    if (y > raw_y_max) raw_y_max = static_cast<uint16_t>(y);
    if (y < raw_y_min) raw_y_min = static_cast<uint16_t>(y);
  }

  p->x = wrap32(sumX - raw_x_max - raw_x_min) / kAvgTrimmedCount;
  p->y = wrap32(sumY - raw_y_max - raw_y_min) / kAvgTrimmedCount;
}

void Init_fb(void) {
  if (ioctl(fbfd, FBIOGET_FSCREENINFO, &finfo) < 0) {
    printf("Error reading fixed information.\n");
    exit(kExitFbFixedInfo);
  }
  if (ioctl(fbfd, FBIOGET_VSCREENINFO, &vinfo) < 0) {
    printf("Error reading variable information.\n");
    exit(kExitFbVarInfo);
  }
  printf("%dx%d, %dbpp\n", static_cast<int>(vinfo.xres), static_cast<int>(vinfo.yres),
         static_cast<int>(vinfo.bits_per_pixel));

  screensize = static_cast<int32_t>((vinfo.xres * vinfo.yres * vinfo.bits_per_pixel) >> 3);

  void* map = mmap(nullptr, static_cast<size_t>(screensize), PROT_READ | PROT_WRITE, MAP_SHARED, fbfd, 0);
  if (map == MAP_FAILED) {
    printf("Error: failed to map framebuffer device to memory.\n");
    exit(kExitFbMap);
  }
  fbp = static_cast<char*>(map);
  printf("The framebuffer device was mapped to memory successfully.\n");
}

void PutPixel(uint32_t xx, uint32_t yy, uint32_t color) {
  store_pixel(xx, yy, color);
}

// The panel is 480x272 whatever mode the driver reports; the clear relies on
// store_pixel to keep a smaller mapping intact.
void Clear_Screen(void) {
  const uint32_t color = vinfo.bits_per_pixel == 32 ? kClearColor32 : kClearColor16;
  for (uint32_t y = 0; y < kScreenHeight; ++y) {
    for (uint32_t x = 0; x < kScreenWidth; ++x) {
      store_pixel(x, y, color);
    }
  }
}

void Draw_cali_position(uint32_t xx, uint32_t yy) {
  for (uint32_t i = xx - 5; i != xx + 6; ++i) {
    PutPixel(i, yy, kInkColor);
  }
  for (uint32_t i = yy - 5; i != yy + 6; ++i) {
    PutPixel(xx, i, kInkColor);
  }
}

void DrawLine(int16_t xx, int16_t yy, int16_t xx1, int16_t yy1, uint32_t color) {
  if (xx == xx1 && yy == yy1) {
    PutPixel(static_cast<uint32_t>(xx), static_cast<uint32_t>(yy), color);
    return;
  }
  int16_t x = xx, y = yy, x1 = xx1, y1 = yy1;
  if (x1 < x) {
    x = xx1;
    y = yy1;
    x1 = xx;
    y1 = yy;
  }
  const int16_t dx = static_cast<int16_t>(x1 - x);
  const int16_t dy = static_cast<int16_t>(y1 - y);

  // The loops count in int: a 16-bit counter would never pass an end point
  // of 32767.
  if (dx == 0) {
    const int from = y < y1 ? y : y1;
    const int to = y < y1 ? y1 : y;
    for (int i = from; i <= to; ++i) {
      PutPixel(static_cast<uint32_t>(x), static_cast<uint32_t>(i), color);
    }
    return;
  }
  if (dy == 0) {
    // One pixel short of the right end, unlike every other case: kept as
    // the device has always drawn it.
    for (int i = x; i < x1; ++i) {
      PutPixel(static_cast<uint32_t>(i), static_cast<uint32_t>(y), color);
    }
    return;
  }

  // Rows tried in order; with the end points ordered dx is never negative
  // unless the difference left the 16-bit range, and then no row matches.
  const int16_t ady = static_cast<int16_t>(dy < 0 ? -dy : dy);
  const auto walk = [&](int e, int e_inc, int e_noinc, int16_t incdec, int16_t pred, bool from_right) {
    tagLineStatus_t sLineStatus = {static_cast<int16_t>(e), static_cast<int16_t>(e_inc), static_cast<int16_t>(e_noinc),
                                   incdec, pred};
    if (from_right) {
      DrawLineProcess(x1, y1, x, y, color, &sLineStatus);
    } else {
      DrawLineProcess(x, y, x1, y1, color, &sLineStatus);
    }
  };
  if (0 < dy && dy < dx) {
    walk(2 * dy - dx, 2 * (dy - dx), 2 * dy, 1, 1, false);
  } else if (dy == dx) {
    walk(2 * dy - dx, 0, 2 * dy, 1, 1, false);
  } else if (0 < dx && dx < dy) {
    walk(2 * dx - dy, 2 * (dx - dy), 2 * dx, 1, 0, false);
  } else if (dy < 0 && ady < dx) {
    walk(2 * ady - dx, 2 * (ady - dx), 2 * ady, -1, 1, false);
  } else if (dy < 0 && ady == dx) {
    walk(2 * ady - dx, 0, 2 * ady, -1, 1, false);
  } else if (dy < 0 && dx < ady) {
    // Steep and falling: walked from the upper end so that y counts up, x
    // stepping back towards the left end.
    walk(2 * dx - ady, 2 * (dx - ady), 2 * dx, -1, 0, true);
  }
}

void DrawLineProcess(int16_t x, int16_t y, int16_t x1, int16_t y1, uint32_t color, tagLineStatus_t* psLineStatus) {
  int16_t start, end, var;
  if (psLineStatus->pred == 1) {
    start = x;
    end = x1;
    var = y;
  } else {
    start = y;
    end = y1;
    var = x;
  }
  for (int i = start; i <= end; ++i) {
    if (psLineStatus->pred != 0) {
      PutPixel(static_cast<uint32_t>(i), static_cast<uint32_t>(var), color);
    } else {
      PutPixel(static_cast<uint32_t>(var), static_cast<uint32_t>(i), color);
    }
    if (psLineStatus->e < 0) {
      psLineStatus->e = static_cast<int16_t>(psLineStatus->e + psLineStatus->e_noinc);
    } else {
      var = static_cast<int16_t>(var + psLineStatus->incdec);
      psLineStatus->e = static_cast<int16_t>(psLineStatus->e + psLineStatus->e_inc);
    }
  }
}

int touchcal_main(int argc, char** argv) {
  if (argc < 2) {
    Usage_print();
    return kExitUsage;
  }

  fbfd = open(kFbDevice, O_RDWR);
  if (fbfd < 0) {
    printf("Error: cannot open framebuffer.\n");
    exit(kExitFbOpen);
  }
  printf("The framebuffer device was opened successfully.\n");

  Init_fb();
  Clear_Screen();
  ensure_cali_dir();

  g_stop_requested = 0;
  install_stop_handlers();
  const bool drawing_test = strcmp(argv[1], "t") == 0;
  const bool have_touch = ts_drv_open() >= 0;

  // The drawing test stays in mode 0: the driver reports display positions
  // with the stored calibration, which is what the test is meant to show.
  if (!drawing_test) {
    g_ts_mode = 1;
    Sampling_pos = 0;
    Draw_cali_position(static_cast<uint32_t>(DisplaySample[0].x), static_cast<uint32_t>(DisplaySample[0].y));
    Clear_Sample_Q();
    ts_drv_set_mode(1);
  }

  // Without /dev/ts no event can ever arrive and the loop below would poll
  // until killed; end the run instead so that a missing driver shows up as
  // a failure.
  if (!have_touch) {
    release_fb();
    return kExitNoTouchDevice;
  }

  TS_DRV_PARAM sTouch{};
  while (!g_stop_requested) {
    if (ts_drv_read(&sTouch) != 0 && Touch_MsgHandler(&sTouch) < 0) {
      break;
    }
    usleep(1);
  }

  // Stopped before the finishing step: left in raw reporting, the panel
  // would be useless to every application until the next boot. sMatrix
  // still holds the calibration the driver had before the run.
  if (g_ts_mode != 0) {
    ts_drv_set_mode(0);
  }
  release_fb();
  ts_drv_close();
  return kExitDone;
}
