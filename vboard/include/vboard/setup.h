// The device as a whole: every node the deliverables open, wired to one
// panel and one pen, configured from options a test or the runner gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vboard/board.h"
#include "vboard/fb.h"
#include "vboard/panel.h"
#include "vboard/pen.h"
#include "vboard/ts.h"

namespace vboard {

struct Options {
  int bpp = 16;
  std::string pen;      // pen script, see Pen::parse
  std::string faults;   // see Faults::parse
  std::string sandbox;  // directory standing in for /mnt/hd
  std::string out;      // where a run leaves trace.txt, commands.txt and screenshots
  std::string panel = "factory";  // or "wide"
  int noise = 0;
  uint32_t seed = 1;

  // VBOARD_BPP, VBOARD_PEN, VBOARD_FAULTS, VBOARD_SANDBOX, VBOARD_OUT,
  // VBOARD_PANEL, VBOARD_NOISE, VBOARD_SEED. Returns false with *error set
  // on a value that does not parse.
  bool from_env(std::string* error);
  // The same, as the environment a child process needs.
  void to_env() const;
};

class StandardBoard {
 public:
  // Throws std::invalid_argument on options that make no board.
  explicit StandardBoard(const Options& o);

  // Leaves trace.txt, commands.txt and screen.png in o.out (when set).
  void report() const;

  Options options;
  Board board;
  Panel panel;
  std::shared_ptr<Framebuffer> fb;
  std::shared_ptr<TouchDriver> ts;
  Pen pen;
};

}  // namespace vboard
