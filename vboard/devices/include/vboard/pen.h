// The virtual pen: presses scripted display points, or looks at the screen
// for the calibration cross currently drawn and presses its centre, the way
// a person would. It acts when the touch driver runs out of records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vboard/fb.h"
#include "vboard/ts.h"

namespace vboard {

class Pen {
 public:
  struct Action {
    enum Kind { kCross, kPoint, kSignal } kind = kCross;
    int samples = 0;  // down + moves before the pen up
    int x = 0, y = 0;
    int signal = 0;
  };

  Pen(TouchDriver& ts, Framebuffer& fb);
  ~Pen();
  Pen(const Pen&) = delete;
  Pen& operator=(const Pen&) = delete;

  // "cross:27,cross:26,point:100:50:5,signal:15"; false on a malformed item.
  bool parse(const std::string& script);
  void add(const Action& a) { script_.push_back(a); }
  const std::vector<Action>& script() const { return script_; }
  // Screens are shot into this directory as target-N.png when a cross is found.
  void set_shot_dir(const std::string& dir) { shot_dir_ = dir; }

  // The centre of the 11x11 cross on screen, if one is drawn.
  std::optional<std::pair<int, int>> find_cross() const;
  // Display points pressed, one per action performed.
  const std::vector<std::pair<int, int>>& pressed() const { return pressed_; }
  const std::vector<std::string>& shots() const { return shots_; }

  // Performs the next action; false when the script is done.
  bool step();

 private:
  TouchDriver& ts_;
  Framebuffer& fb_;
  std::vector<Action> script_;
  size_t next_ = 0;
  std::string shot_dir_;
  int crosses_found_ = 0;
  std::vector<std::pair<int, int>> pressed_;
  std::vector<std::string> shots_;
};

}  // namespace vboard
