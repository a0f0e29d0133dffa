/*
 * Splits text into line views that point into the caller's text without copying it, and
 * lower-cases ASCII letters in a new string.
 */
#include "util/text.h"

namespace moxel::text {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Skipping lf + 1 drops the line feed itself: "a\n\nb" gives "a", "" and "b", and "a\n" gives
    // just "a".
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace moxel::text
