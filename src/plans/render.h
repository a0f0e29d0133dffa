#pragma once
// Writes a Plan as the text of plan.md, the only writer of that format.
//
// Layout: "# Plan", a "## Status" list (goal, times, finish, active step,
// progress counts) and a "## Steps" section with one "### {id} — {status}"
// heading per step followed by "**Field:** value" lines. Values are written
// as stored, without escaping; an em dash stands for an empty value. Every
// line ends with a line feed. The lenient reader is plans/parse.h.

#include <string>

#include "plans/types.h"

namespace moxel::plans::render {

// Never fails and checks nothing.
std::string render(const Plan& plan);

}  // namespace moxel::plans::render
