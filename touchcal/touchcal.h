// Touch-panel calibration tool: types, module state and functions shared by
// touchcal.cpp (procedure, ring, drawing), ac97_api.cpp (touch driver and
// calibration file) and cali.cpp (matrix).
#ifndef TOUCHCAL_TOUCHCAL_H
#define TOUCHCAL_TOUCHCAL_H

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>

// One point, display pixels or raw panel units alike.
struct POINT {
  int32_t x;
  int32_t y;
};

// The calibration record the touch driver takes byte for byte.
struct MATRIX {
  int32_t An;
  int32_t Bn;
  int32_t Cn;
  int32_t Dn;
  int32_t En;
  int32_t Fn;
  int32_t Divider;        // 0 marks an unusable matrix
  uint8_t Sampling_mode;  // 0 calibrated positions, 1 raw positions
  // Spelled out so that a copy of the record can never carry stray bytes to
  // the driver.
  uint8_t pad[3];
};

// One event record as the touch driver delivers it.
struct TS_DRV_PARAM {
  uint32_t event;
  uint32_t x;  // raw x in bits 0-11, calibrated x in bits 16-31
  uint32_t y;  // raw y in bits 0-11, calibrated y in bits 16-31
  uint32_t batt_value;
};

// State of one Bresenham walk.
struct tagLineStatus_t {
  int16_t e;
  int16_t e_inc;
  int16_t e_noinc;
  int16_t incdec;
  int16_t pred;  // 1: x is the loop axis, 0: y is
};

// The driver and the file see these layouts; the mipsel build checks them on
// the target ABI.
static_assert(sizeof(POINT) == 8, "POINT is two 32-bit words");
static_assert(offsetof(POINT, x) == 0 && offsetof(POINT, y) == 4, "POINT layout");
static_assert(sizeof(MATRIX) == 32, "MATRIX is the 32-byte driver record");
static_assert(offsetof(MATRIX, An) == 0 && offsetof(MATRIX, Bn) == 4 && offsetof(MATRIX, Cn) == 8 &&
                  offsetof(MATRIX, Dn) == 12 && offsetof(MATRIX, En) == 16 && offsetof(MATRIX, Fn) == 20 &&
                  offsetof(MATRIX, Divider) == 24,
              "MATRIX coefficient offsets");
static_assert(offsetof(MATRIX, Sampling_mode) == 28, "MATRIX mode byte");
static_assert(offsetof(MATRIX, pad) == 29, "MATRIX padding");
static_assert(sizeof(TS_DRV_PARAM) == 16, "TS_DRV_PARAM is the 16-byte event record");
static_assert(offsetof(TS_DRV_PARAM, event) == 0 && offsetof(TS_DRV_PARAM, x) == 4 && offsetof(TS_DRV_PARAM, y) == 8 &&
                  offsetof(TS_DRV_PARAM, batt_value) == 12,
              "TS_DRV_PARAM layout");
static_assert(sizeof(tagLineStatus_t) == 10, "tagLineStatus_t is five 16-bit fields");
static_assert(offsetof(tagLineStatus_t, e) == 0 && offsetof(tagLineStatus_t, e_inc) == 2 &&
                  offsetof(tagLineStatus_t, e_noinc) == 4 && offsetof(tagLineStatus_t, incdec) == 6 &&
                  offsetof(tagLineStatus_t, pred) == 8,
              "tagLineStatus_t layout");

// Event ids of the driver's records.
constexpr uint32_t TS_EVENT_PEN_DOWN = 1;
constexpr uint32_t TS_EVENT_PEN_MOVE = 2;
constexpr uint32_t TS_EVENT_PEN_UP = 3;

// Exit statuses.
constexpr int kExitUsage = -1;  // 255 to the shell
constexpr int kExitFbOpen = 1;
constexpr int kExitFbFixedInfo = 2;
constexpr int kExitFbVarInfo = 3;
constexpr int kExitFbMap = 4;
constexpr int kExitNoTouchDevice = 5;
constexpr int kExitDone = 65;

constexpr int kTargetCount = 3;
constexpr int kRingSlots = 25;

// The device does its sums in signed 32-bit arithmetic and lets them wrap.
// Doing them in uint32_t keeps that wrap without signed overflow; this turns
// the result back into the signed value with the same bits.
constexpr int32_t wrap32(uint32_t v) {
  return v < 0x80000000u ? static_cast<int32_t>(v) : static_cast<int32_t>(v - 0x80000000u) + INT32_MIN;
}

// For results the tool deliberately does not act on; glibc marks them
// warn_unused_result, and a cast to void does not quiet g++.
template <typename T>
inline void ignore_result(T) {}

// The three targets on the 480x272 screen, in procedure order.
inline constexpr POINT DisplaySample[kTargetCount] = {{15, 15}, {465, 136}, {240, 257}};
// Raw samples used when no calibration file can be read.
inline constexpr POINT Default_ScreenSample[kTargetCount] = {{61, 113}, {967, 523}, {512, 931}};

// Procedure and sample ring (touchcal.cpp).
extern uint8_t g_ts_mode;
extern uint8_t Sampling_pos;
extern POINT Raw_sample[kRingSlots];
extern uint8_t queue_ep;
extern uint8_t queue_sp;
extern uint8_t buff_count;
extern POINT Screen_sample[kTargetCount];
extern int16_t Old_pos_x;
extern int16_t Old_pos_y;

// Framebuffer (touchcal.cpp).
extern int fbfd;
extern struct fb_fix_screeninfo finfo;
extern struct fb_var_screeninfo vinfo;
extern int32_t screensize;
extern char* fbp;

// Touch driver link (ac97_api.cpp).
extern int ts_drv;
extern MATRIX sMatrix;
extern POINT ScreenSample[kTargetCount];
extern POINT pen_up_pos;
extern POINT raw_data;
extern POINT real_pos;

int touchcal_main(int argc, char** argv);
void Usage_print(void);
int Touch_MsgHandler(TS_DRV_PARAM* pMsg);
void Touch_Sample_Q(const POINT* p);
void Clear_Sample_Q(void);
void Avrage_Sample(POINT* p);

int ts_drv_open(void);
void ts_drv_close(void);
uint16_t ts_drv_read(TS_DRV_PARAM* pParam);
int ts_drv_set_mode(uint8_t sampling_mode);
// -1, with nothing sent or saved, when the samples give no usable matrix.
int ts_drv_set_cali_data(const POINT* samples);
// Whether samples measured on DisplaySample give a matrix with a divider.
bool cali_data_usable(const POINT* samples);
int cali_data_read(void);
int cali_data_write(void);

int setCalibrationMatrix(const POINT* displayPtr, const POINT* screenPtr, MATRIX* matrixPtr);
int getDisplayPoint(POINT* displayPtr, const POINT* screenPtr, const MATRIX* matrixPtr);

void Init_fb(void);
void PutPixel(uint32_t xx, uint32_t yy, uint32_t color);
void Clear_Screen(void);
void Draw_cali_position(uint32_t xx, uint32_t yy);
void DrawLine(int16_t xx, int16_t yy, int16_t xx1, int16_t yy1, uint32_t color);
void DrawLineProcess(int16_t x, int16_t y, int16_t x1, int16_t y1, uint32_t color, tagLineStatus_t* psLineStatus);

#endif  // TOUCHCAL_TOUCHCAL_H
