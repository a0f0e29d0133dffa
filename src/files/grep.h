#pragma once
// Grep: the lines of workspace files that match a regular expression (RE2,
// linear time, default options), in walk order then line order, at most 200.
//
// Files are read in blocks; while a block holds no carriage return and the
// expression has no end-of-text anchor, one RE2 search over the block's
// whole lines finds the candidate lines (with multi-line anchors), and each
// candidate is confirmed against its own line, so the result is exactly that
// of testing every line alone.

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
