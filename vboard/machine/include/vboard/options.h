// What a machine is built from, and the one table that names each setting
// on vboard's command line and in the environment the preload library
// reads: both parsers, the environment a child is given and the usage all
// come from its rows, so a setting is added in one place.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vboard/clock.h"

namespace vboard {

struct Options {
  int bpp = 16;
  std::string pen;      // pen script, see Pen::parse
  std::string faults;   // see parse_faults
  std::string sandbox;  // directory standing in for /mnt/hd
  std::string out;      // where a run leaves its events, outputs and screenshots
  std::string panel = "factory";  // or "wide"
  int noise = 0;
  uint32_t seed = 1;
  bool panelio = true;       // the key-scanner module is loaded
  std::string panelio_init;  // command bytes ("0x88,0x11") applied once it is loaded
  unsigned kmalloc_fail = 0;  // the nth kernel allocation after start-up fails
  // Virtual in tests; a program the runner starts, or a tour step a person
  // watches, runs in real time.
  Clock::Mode clock = Clock::Mode::kVirtual;
  // Exact: a sleep takes what it asks for. Device: it ends on the device
  // kernel's 10 ms tick, as long as it takes there.
  Clock::Timing timing = Clock::Timing::kExact;

  // Every VBOARD_* variable of the option table that is set. Returns false
  // with *error naming the variable, its value and what it takes.
  bool from_env(std::string* error);
  // The same, as the environment a child process needs.
  void to_env() const;
};

struct OptionRow {
  const char* flag;  // "--bpp"; nullptr for a setting of the environment only
  const char* env;   // "VBOARD_BPP"
  const char* arg;   // the value as the usage names it: "16|32", "N", "DIR"
  std::variant<int Options::*, unsigned Options::*, bool Options::*, std::string Options::*, Clock::Timing Options::*>
      field;
  unsigned long lo, hi;  // a number's range
  // "16|32", "factory|wide": only these; nullptr: any. An enumeration's
  // value is the choice at its index ("exact|device").
  const char* choices;
  bool (*valid)(const std::string&);  // a string's own check, or nullptr
  bool daemon;                        // `vboard daemon` takes it too
  const char* help;
};
const std::vector<OptionRow>& option_table();

// The row of a command-line flag; nullptr for one there is not.
const OptionRow* find_option(const std::string& flag);
// Sets the row's setting in *o from text. On a value it does not take, false
// with *error naming the option (as `name`), the value and what it takes.
bool set_option(const OptionRow& row, const char* name, const std::string& text, Options* o, std::string* error);

// The options, the variables and the fault kinds, for vboard's usage.
std::string options_usage();

}  // namespace vboard
