// A tour of the virtual board: each step runs the real deliverables on it
// and shows what the device would have done.
//   vboard_tour [OUTPUT_DIR]
#include <cstdio>
#include <string>

#include "tour.h"
#include "vboard/run.h"

int main(int argc, char** argv) {
  std::string out = argc > 1 ? argv[1] : "out/tour";
  vboard::make_dirs(out);
  int failed = 0;
  for (auto step : {tour_calibration, tour_panelio, tour_libperiph, tour_orvokbd, tour_audio, tour_ph}) {
    failed += step(out) != 0;
    std::printf("\n");
  }
  std::printf("%s\n", failed ? "tour: a step went wrong" : "tour: every step behaved");
  return failed ? 1 : 0;
}
