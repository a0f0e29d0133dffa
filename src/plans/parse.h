#pragma once
// Reads the text of plan.md back into a Plan.
//
// People edit plan.md by hand, so the reader is lenient: it never fails, takes
// what it can, and reports each problem as a PlanWarning instead. Headings
// cut the text into sections by title ("Plan", "Status", "Steps"; a later
// section of the same title replaces an earlier one); the Status section is
// a list of "- key: value" lines and each "### id — status" heading in the
// Steps section opens a step whose body is "**Field:** value" lines, a field
// going on over the lines that follow it. A lone em dash reads as empty.
// NUL bytes are removed first, with a warning for each line that held one.

#include <string_view>
#include <vector>

#include "plans/types.h"

namespace moxel::plans::parse {

struct Parsed {
  Plan plan;
  std::vector<PlanWarning> warnings;  // in the order found
};

// `text` is UTF-8.
Parsed parse(std::string_view text);

}  // namespace moxel::plans::parse
