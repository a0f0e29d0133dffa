#pragma once
// Writes a Backlog as the text of backlog.md:
//
//   # Backlog
//
//   ## Open
//
//   - B1: Check whether store 12 reports in local time
//     - source: step compare
//     - added: 2025-03-04T10:02:11Z
//
//   ## Dropped            (only when an item is dropped)
//
//   - B2: ...
//     - dropped: ...
//     - reason: ...
//
// Open items come first, dropped ones under their own heading, each group in
// list order; sub-items are written only when not empty. Values are written
// as stored. The lenient reader is backlog/parse.h.

#include <string>

#include "backlog/types.h"

namespace moxel::backlog::render {

// Never fails and checks nothing.
std::string render(const Backlog& backlog);

// Appends one item's lines.
void render_backlog_item(std::string& out, const BacklogItem& item);

}  // namespace moxel::backlog::render
