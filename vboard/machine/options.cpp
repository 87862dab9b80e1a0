/*
 * Turns the text of a setting into a field of Options and back, driven by one static table whose
 * rows each hold a pointer to the member they set. Visiting that pointer picks the conversion:
 * strings are kept as they are, enumerations become the index of their choice, and the rest are
 * numbers within a range. set_option checks a text before storing it, and from_env runs it on the
 * variables that are set. to_env writes the same variables from the fields, and the usage text is
 * built from the same rows.
 */
#include "vboard/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "vboard/fault.h"

namespace vboard {

namespace {

bool fault_list(const std::string& text) {
  // Only the parser's verdict counts here; the faults it builds are dropped, and the option keeps
  // the text.
  std::vector<Fault> ignored;
  return parse_faults(text, &ignored);
}

// The '|'-separated choices.
std::vector<std::string> choice_list(const char* choices) {
  std::vector<std::string> list;
  const std::string all = choices;
  // For "16|32" the first pass takes "16" up to the bar at 2, and the second starts at 3, finds no
  // bar and takes the rest, "32". A string without a bar gives a list of one.
  for (size_t at = 0;; at = all.find('|', at) + 1) {
    list.push_back(all.substr(at, all.find('|', at) - at));
    if (all.find('|', at) == std::string::npos) return list;
  }
}

bool chosen(const char* choices, const std::string& text) {
  // Whole choices are compared, case included, so "6|3" is not found in "16|32" as a plain
  // substring search would have it.
  const std::vector<std::string> list = choice_list(choices);
  return std::find(list.begin(), list.end(), text) != list.end();
}

// An enumeration's setting, whose value is the index of its choice.
bool enumerated(const OptionRow& row) {
  // The member is named only inside decltype, so its type is examined without an Options object.
  return std::visit([](auto field) { return std::is_enum_v<std::decay_t<decltype(std::declval<Options&>().*field)>>; },
                    row.field);
}

// Why text is not a value of row; "" when it is.
std::string refusal(const OptionRow& row, const std::string& text, unsigned long* number) {
  if (row.choices && !chosen(row.choices, text)) return std::string("is not one of ") + row.choices;
  if (enumerated(row)) {
    // The check above has already found the text in the list, so the index is in range. This needs
    // choices on every enumerated row, in the order of the enumerators: with "exact|device",
    // "device" gives 1.
    const std::vector<std::string> list = choice_list(row.choices);
    *number = static_cast<unsigned long>(std::find(list.begin(), list.end(), text) - list.begin());
    return "";
  }
  // String settings end here and leave number alone; lo and hi mean nothing for them.
  if (std::holds_alternative<std::string Options::*>(row.field))
    return row.valid && !row.valid(text) ? std::string("is not a valid ") + row.arg : "";
  // A numeric row with choices passes both tests, so its range has to contain its choices, as 16
  // to 32 does for "16|32".
  if (!parse_number(text, number) || *number < row.lo || *number > row.hi)
    return "is not a number from " + std::to_string(row.lo) + " to " + std::to_string(row.hi);
  return "";
}

std::string value_text(const OptionRow& row, const Options& o) {
  return std::visit(
      [&](auto field) -> std::string {
        // The inverse of set_option's store. An enumeration's value indexes its choices, and at()
        // throws if the enumerator has no choice of its own.
        const auto& v = o.*field;
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
        else if constexpr (std::is_enum_v<std::decay_t<decltype(v)>>) return choice_list(row.choices).at(size_t(v));
        else return std::to_string(unsigned(v));
      },
      row.field);
}

}  // namespace

const std::vector<OptionRow>& option_table() {
  // A null flag makes a setting that only the environment can give. An upper bound must fit the
  // member's type, because set_option casts the number without a further check.
  static const std::vector<OptionRow> table = {
      {"--bpp", "VBOARD_BPP", "16|32", &Options::bpp, 16, 32, "16|32", nullptr, true,
       "bits per pixel of /dev/fb0"},
      {"--pen", "VBOARD_PEN", "SCRIPT", &Options::pen, 0, 0, nullptr, nullptr, false,
       "the virtual pen's presses (below)"},
      {"--faults", "VBOARD_FAULTS", "LIST", &Options::faults, 0, 0, nullptr, fault_list, false,
       "faults injected into the nodes (below)"},
      {"--sandbox", "VBOARD_SANDBOX", "DIR", &Options::sandbox, 0, 0, nullptr, nullptr, true,
       "the directory standing in for /mnt/hd (none: no disk)"},
      {"--out", "VBOARD_OUT", "DIR", &Options::out, 0, 0, nullptr, nullptr, false,
       "where the record, the outputs and the screen are left"},
      {"--panel", "VBOARD_PANEL", "factory|wide", &Options::panel, 0, 0, "factory|wide", nullptr, true,
       "the touch panel's display-to-raw map"},
      {"--noise", "VBOARD_NOISE", "N", &Options::noise, 0, 4095, nullptr, nullptr, true,
       "the touch panel's noise, in raw units (0 to 4095)"},
      {"--seed", "VBOARD_SEED", "N", &Options::seed, 0, 0xffffffffUL, nullptr, nullptr, true,
       "the noise's seed (0 to 4294967295)"},
      {"--timing", "VBOARD_TIMING", "exact|device", &Options::timing, 0, 0, "exact|device", nullptr, true,
       "how long a sleep takes: as asked, or to the device's 10 ms tick"},
      {nullptr, "VBOARD_PANELIO", "0|1", &Options::panelio, 0, 1, "0|1", nullptr, false,
       "1: panelio is loaded"},
      {nullptr, "VBOARD_PANELIO_INIT", "BYTES", &Options::panelio_init, 0, 0, nullptr, nullptr, false,
       "commands panelio takes first (\"0x88,0x11\")"},
      {nullptr, "VBOARD_KMALLOC_FAIL", "N", &Options::kmalloc_fail, 0, 1000000, nullptr, nullptr, false,
       "the Nth kernel allocation fails (0: none)"},
  };
  return table;
}

const OptionRow* find_option(const std::string& flag) {
  // Rows without a flag are skipped before the comparison, since a std::string must not be
  // compared with a null pointer. The result points into the static table and stays valid.
  for (const OptionRow& row : option_table())
    if (row.flag && flag == row.flag) return &row;
  return nullptr;
}

bool set_option(const OptionRow& row, const char* name, const std::string& text, Options* o, std::string* error) {
  unsigned long number = 0;
  const std::string why = refusal(row, text, &number);
  // Nothing in o has changed yet, so a refused text leaves the old value. For --noise and 4096 the
  // error reads: --noise: "4096" is not a number from 0 to 4095.
  if (!why.empty()) {
    *error = std::string(name) + ": \"" + text + "\" " + why;
    return false;
  }
  std::visit(
      [&](auto field) {
        auto& v = o->*field;
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) v = text;
        else v = static_cast<std::decay_t<decltype(v)>>(number);
      },
      row.field);
  return true;
}

bool Options::from_env(std::string* error) {
  // An unset variable leaves its field alone. The first bad one ends the loop, with the rows
  // before it already stored.
  for (const OptionRow& row : option_table())
    if (const char* text = std::getenv(row.env))
      if (!set_option(row, row.env, text, this, error)) return false;
  return true;
}

void Options::to_env() const {
  // Every row is written, defaults included, and the final 1 replaces inherited values that would
  // otherwise win over these fields.
  for (const OptionRow& row : option_table()) setenv(row.env, value_text(row, *this).c_str(), 1);
}

std::string options_usage() {
  std::string text = "options, and the variable that sets each for a program under the preload library:\n";
  char line[160];
  for (const OptionRow& row : option_table()) {
    const std::string option = row.flag ? std::string(row.flag) + ' ' + row.arg : "";
    const std::string env = row.env + std::string(row.flag ? "" : std::string("=") + row.arg);
    // snprintf cuts a row at 159 characters, which would lose its newline, so help texts have to
    // stay short.
    std::snprintf(line, sizeof line, "  %-20s %-26s %s%s\n", option.c_str(), env.c_str(), row.help,
                  row.flag && !row.daemon ? " (not with daemon)" : "");
    text += line;
  }
  text += "SCRIPT  cross:SAMPLES,point:X:Y:SAMPLES,signal:NUMBER,... (one press or signal each)\n";
  text += "LIST    KIND=NODE[:ARG...];... with KIND one of\n";
  for (const FaultKind& kind : fault_kinds()) {
    std::snprintf(line, sizeof line, "  %-30s %s\n", (std::string(kind.name) + '=' + kind.args).c_str(), kind.help);
    text += line;
  }
  return text;
}

}  // namespace vboard
