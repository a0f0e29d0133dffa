#pragma once
// Small text helpers: lines, joining and ASCII lower case.

#include <string>
#include <string_view>
#include <vector>

namespace moxel::text {

// Splits at line feeds; a carriage return just before a line feed goes with
// it. The text after the last line feed, when there is any, is the last line,
// so the empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The parts with `sep` between each two.
template <class Parts>
std::string join(const Parts& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += sep;
    out += part;
    first = false;
  }
  return out;
}

// Lower-cases ASCII A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view s);

}  // namespace moxel::text
