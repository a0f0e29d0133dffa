#pragma once
// What the client's tests read back: the plain text of styled lines, and
// journal entries with ids of their own to fold into the client state.

#include <cstdio>
#include <string>
#include <vector>

#include "fs/entry.h"
#include "tui/style.h"

namespace moxel::testing {

// A line's text without its styles.
inline std::string text_of(const tui::Line& line) {
  std::string s;
  for (const auto& sp : line) s += sp.text;
  return s;
}

// The text of each line of a block (or of wrapped rows).
inline std::vector<std::string> texts_of(const tui::Block& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(text_of(l));
  return out;
}

// An entry whose id no other entry of the test run has.
inline fs::Entry numbered_entry(fs::EntryKind kind) {
  static int counter = 0;
  char id[32];
  std::snprintf(id, sizeof id, "01TEST%020d", ++counter);
  return fs::Entry{id, "2026-01-01T00:00:00Z", std::move(kind)};
}

}  // namespace moxel::testing
