// What a person does on the panel, as a scenario file: the board as the
// recording found it and the programs on it as the first steps, then each
// action as its step, with the waits between them as the machine's clock
// measured them (whole milliseconds, rounded from the start so they never
// drift). A held pen is `touch`, a `drag ... over D` for each move, `lift`;
// the runner samples it as the driver does, so its samples are not steps.
// Every call is made under the machine lock, so steps keep the order in
// which they reached the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "vboard/hands.h"

namespace vboard {

struct MachineState;
struct Options;

class Recorder {
 public:
  // At most this many steps (waits count): past it the recording takes no
  // more, and says so through full().
  static constexpr size_t kMaxSteps = 10000;
  static constexpr size_t kMaxScreenshots = 100;

  // t0: the instant on the machine's clock the recording starts at.
  explicit Recorder(int64_t t0);

  // The board's own settings as `board` lines (before any step).
  void board(const Options& o);
  // The board as it stands at t: the AC adapter, the power-off report, the
  // battery, the jack, the keys held and the pen.
  void found(int64_t t, const MachineState& s);
  // A program running on the board, by its command line.
  void start(int64_t t, const std::vector<std::string>& argv);

  void key(int64_t t, const std::string& name, bool down);
  void pen(int64_t t, PenEvent e, int x, int y, bool raw);
  void ac_in(int64_t t, bool in);
  void power_off(int64_t t, bool off);
  void battery(int64_t t, long reading);
  void jack(int64_t t, long long word);
  // The name (without .png) of a screenshot taken at t, its steps added; ""
  // when the recording holds as many screenshots or steps as it may.
  std::string screenshot(int64_t t);

  size_t steps() const { return steps_; }
  size_t screenshots() const { return shots_; }
  // It reached kMaxSteps and took no step since.
  bool full() const { return full_; }
  const std::string& text() const { return text_; }

 private:
  // Lines at t with the wait before them; false when there is no room
  // for all of them.
  bool step(int64_t t, std::initializer_list<std::string> lines);
  // The pen to (x, y) over the time since the last step.
  bool drag(int64_t t, int x, int y, bool raw);
  bool room(size_t lines);
  void emit(const std::string& line);
  int64_t elapsed_ms(int64_t t) const;

  const int64_t t0_;
  int64_t last_ms_ = 0;
  size_t steps_ = 0, shots_ = 0;
  bool full_ = false;
  PenHold pen_;
  std::set<std::string> names_;  // of the start lines
  std::string text_;
};

// The scenario's file name in its recording's folder.
extern const char* const kScenarioFile;

// A new folder recording-N (the lowest N free) in root, which is made when
// missing; false with *error saying why not.
bool new_recording_folder(const std::string& root, std::string* dir, std::string* error);
// Writes a whole file; "" or what went wrong.
std::string write_file(const std::string& path, const std::string& data);

// A token of a scenario line: as it is when that is unambiguous, else in
// double quotes with \\ \" \n \t escaped.
std::string scenario_token(const std::string& s);

}  // namespace vboard
