#pragma once
// Small text helpers shared by the plan and backlog Markdown readers.

#include <string>
#include <string_view>
#include <vector>

namespace moxel::plans::text {

// Splits at line feeds; a carriage return just before a line feed goes with
// it. The text after the last line feed, when there is any, is the last line,
// so the empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Lower-cases ASCII A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view s);

}  // namespace moxel::plans::text
