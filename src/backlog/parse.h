#pragma once
// Reads the text of backlog.md back into a Backlog.
//
// Lenient like the plan reader: it never fails and reports problems as
// BacklogWarnings. Only items under "## Open" and "## Dropped" are read; an
// item is a "- B<N>: text" line at the start of a line, its sub-items
// "  - key: value" lines indented by two or four blanks. An item without an
// id gets the next free one; an item found under Dropped counts as dropped.

#include <string_view>
#include <vector>

#include "backlog/types.h"

namespace moxel::backlog::parse {

struct Parsed {
  Backlog backlog;
  std::vector<BacklogWarning> warnings;  // in reading order
};

// `text` is UTF-8.
Parsed parse(std::string_view text);

}  // namespace moxel::backlog::parse
