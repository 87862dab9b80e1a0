// The models' own records on a board that stays on: each keeps only its
// newest entries, so a program that floods one costs a fixed amount.
#pragma once

#include <cstddef>
#include <utility>

namespace vboard {

// Appends to a record of at most `most` entries. At the bound its older
// half goes at once, so an append stays cheap; the newest most / 2 entries
// are always there.
template <typename Record, typename Entry>
void keep_newest(Record& record, Entry&& entry, size_t most) {
  if (record.size() >= most) record.erase(record.begin(), record.begin() + long(record.size() - most / 2));
  record.push_back(std::forward<Entry>(entry));
}

}  // namespace vboard
