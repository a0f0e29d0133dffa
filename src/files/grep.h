#pragma once
// Grep: the lines of workspace files that match a regular expression (RE2,
// linear time, default options), in walk order then line order, at most 200.
//
// Files are read in blocks, and only candidate lines are tested alone with
// the expression, so the result is exactly that of testing every line:
// - while a block holds no carriage return and the expression neither
//   clears flags nor anchors at the whole text, the line where one RE2
//   search over the block's whole lines (with multi-line anchors) finds a
//   match's start, the search starting at the next line that holds the
//   expression's literal (grep_literal.h), when it has one;
// - else the lines that hold that literal, found with a byte search;
// - else every line.
// A line counts only when every byte of the file up to its end is UTF-8;
// bytes past the last candidate line are not checked beyond a block's head.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/error.h"

namespace moxel::files {

struct GrepMatch {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  bool operator==(const GrepMatch&) const = default;
};

struct GrepOutcome {
  std::string pattern;
  std::vector<GrepMatch> matches;
  bool truncated = false;
};

inline constexpr std::size_t kGrepCap = 200;
inline constexpr std::size_t kGrepLineChars = 200;

namespace grep {
FileResult<GrepOutcome> execute(const std::filesystem::path& root, std::string_view pattern,
                                std::optional<std::string_view> path = std::nullopt);
}  // namespace grep

}  // namespace moxel::files
