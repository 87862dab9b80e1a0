// The tool's only contact with the touch-panel driver (/dev/ts) and with the
// stored calibration samples.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "touchcal.h"

int ts_drv = -1;
MATRIX sMatrix;
POINT ScreenSample[kTargetCount];
POINT pen_up_pos;
POINT raw_data;
POINT real_pos;

namespace {

constexpr char kTouchDevice[] = "/dev/ts";
constexpr char kCaliDir[] = "/mnt/hd/system";
constexpr char kCaliName[] = "cali.dat";
constexpr char kCaliFile[] = "/mnt/hd/system/cali.dat";
// What fopen's "wb" gave the file before it existed; the umask applies.
constexpr mode_t kCaliDefaultMode = 0666;
// Names taken by someone else are skipped, never reused; this many in a row
// means the directory is being played with, and the save gives up.
constexpr unsigned kTempAttempts = 16;

// The driver does not answer a calibration write, and a lost one only leaves
// the previous matrix in force, so its result is deliberately not looked at.
void send_matrix() {
  ignore_result(write(ts_drv, &sMatrix, sizeof sMatrix));
}

// The name of the temporary for one attempt, in the file's own directory so
// that the rename replacing the file stays atomic.
void temp_name(unsigned attempt, char* name, size_t size) {
  snprintf(name, size, "%s.%ld.%u", kCaliName, static_cast<long>(getpid()), attempt);
}

// Creates the temporary under a name nobody holds: O_EXCL refuses any
// existing entry and O_NOFOLLOW a planted link, so the tool (root on the
// device) can never be made to write through someone else's name. The file
// gets the stored file's permissions, or the ones a new file always got.
int create_temp(int dirfd, char* name, size_t size) {
  struct stat st;
  const bool keep_mode = fstatat(dirfd, kCaliName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  for (unsigned attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp_name(attempt, name, size);
    const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          keep_mode ? S_IRUSR | S_IWUSR : kCaliDefaultMode);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return -1;
    }
    if (keep_mode && fchmod(fd, st.st_mode & 07777) != 0) {
      close(fd);
      unlinkat(dirfd, name, 0);
      return -1;
    }
    return fd;
  }
  return -1;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the samples to a fresh temporary file and moves it over the stored
// one, so a power cut leaves either the old samples or the new ones, never a
// torn file. Every step goes through one descriptor of the directory, so the
// directory cannot be swapped underneath the save either.
bool save_samples() {
  const int dirfd = open(kCaliDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    return false;
  }
  char temp[64];
  const int fd = create_temp(dirfd, temp, sizeof temp);
  if (fd < 0) {
    close(dirfd);
    return false;
  }
  bool ok = write_all(fd, ScreenSample, sizeof ScreenSample);
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && renameat(dirfd, temp, dirfd, kCaliName) == 0;
  if (!ok) {
    // The name was created by this save, so it is this save's to remove.
    unlinkat(dirfd, temp, 0);
    close(dirfd);
    return false;
  }
  // The rename lives in the directory, so that is synced too. Some file
  // systems cannot sync a directory; the file's own data is on disk by now
  // and the sync below covers the rest, so that failure alone is no error.
  ignore_result(fsync(dirfd));
  close(dirfd);
  ignore_result(system("sync"));
  return true;
}

}  // namespace

int ts_drv_open(void) {
  ts_drv = open(kTouchDevice, O_RDWR | O_NONBLOCK);
  if (ts_drv < 0) {
    printf("touch device open error\n");
    return -1;
  }
  cali_data_read();
  setCalibrationMatrix(DisplaySample, ScreenSample, &sMatrix);
  send_matrix();
  return 0;
}

void ts_drv_close(void) {
  if (ts_drv >= 0) {
    close(ts_drv);
  }
  ts_drv = -1;
}

uint16_t ts_drv_read(TS_DRV_PARAM* pParam) {
  TS_DRV_PARAM ts_event{};
  // Anything short of a whole record is no event: its fields would be partly
  // stale.
  if (read(ts_drv, &ts_event, sizeof ts_event) < static_cast<ssize_t>(sizeof ts_event)) {
    return 0;
  }

  switch (ts_event.event) {
    case TS_EVENT_PEN_UP:
      // A resistive panel reads nonsense as the pressure goes, so the lift
      // is placed where the pen last was seen.
      pParam->event = TS_EVENT_PEN_UP;
      pParam->x = static_cast<uint32_t>(pen_up_pos.x);
      pParam->y = static_cast<uint32_t>(pen_up_pos.y);
      return 1;
    case TS_EVENT_PEN_DOWN:
    case TS_EVENT_PEN_MOVE: {
      POINT pos;
      if (sMatrix.Sampling_mode != 0) {
        raw_data.x = static_cast<int32_t>(ts_event.x & 0xFFF);
        raw_data.y = static_cast<int32_t>(ts_event.y & 0xFFF);
        pos = raw_data;
        // The procedure queues downs and moves alike.
        pParam->event = TS_EVENT_PEN_DOWN;
      } else {
        real_pos.x = static_cast<int32_t>(ts_event.x >> 16);
        real_pos.y = static_cast<int32_t>(ts_event.y >> 16);
        pos = real_pos;
        pParam->event = ts_event.event;
      }
      pParam->x = static_cast<uint32_t>(pos.x);
      pParam->y = static_cast<uint32_t>(pos.y);
      pen_up_pos = pos;
      return 1;
    }
    case 4:
      return 0;
    default:
      printf("%s : Unknown Event..!! event id [%d]", "ts_drv_read", static_cast<int>(ts_event.event));
      return 0;
  }
}

int ts_drv_set_mode(uint8_t sampling_mode) {
  sMatrix.Sampling_mode = sampling_mode;
  // The whole record goes out, so the driver keeps the current coefficients.
  send_matrix();
  return 0;
}

int ts_drv_set_cali_data(const POINT* samples) {
  // Computed aside: a matrix with divider 0 would map every press to one
  // point, so neither the driver nor the file gets it and both keep the
  // calibration they have.
  MATRIX matrix = sMatrix;
  if (setCalibrationMatrix(DisplaySample, samples, &matrix) != 0) {
    return -1;
  }
  memcpy(ScreenSample, samples, sizeof ScreenSample);
  sMatrix = matrix;
  send_matrix();
  cali_data_write();
  return 0;
}

bool cali_data_usable(const POINT* samples) {
  MATRIX matrix{};
  return setCalibrationMatrix(DisplaySample, samples, &matrix) == 0;
}

int cali_data_read(void) {
  FILE* fp = fopen(kCaliFile, "rb");
  if (fp == nullptr) {
    printf("\n\nCalibration data file open Fail..!! Default screen sample set..!!\n\n");
  } else {
    // A short file fills only what it holds; what it lacks stays as it was.
    ignore_result(fread(ScreenSample, 1, sizeof ScreenSample, fp));
    fclose(fp);
    // An empty, cut or zeroed file gives no usable matrix: the driver would
    // map every press to one point, so it fares as if there were no file.
    if (cali_data_usable(ScreenSample)) {
      return 0;
    }
    printf("\n\nCalibration data file unusable..!! Default screen sample set..!!\n\n");
  }
  memcpy(ScreenSample, Default_ScreenSample, sizeof ScreenSample);
  return 0;
}

int cali_data_write(void) {
  if (!save_samples()) {
    printf("File Save Error!!!\n");
    return 0;
  }
  printf("File Save OK!!!\n");
  return 1;
}
