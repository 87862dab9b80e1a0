// The library's core: the model code and the version text. The families
// live in fh, kh, th, ph, dh and ih; audio and power pick their model
// variant by target.
#include "periph.h"

namespace {

// The library is built for one model and does not probe the hardware.
constexpr int kModelCode = 3;  // Pelo

constexpr char kVersion[] = "0.3";

}  // namespace

extern "C" {

int target = 0;

int gettarget(void) {
  return kModelCode;
}

int libperiph_init(void) {
  target = gettarget();
  return target;
}

const char* libperiph_version(void) {
  return kVersion;
}

}  // extern "C"
