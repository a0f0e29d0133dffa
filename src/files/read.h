#pragma once
// Reading a workspace file for the agent, whole (capped) or by line range.
//
// A whole-file read keeps the leading lines whose text adds up to at most
// 64 KiB and stops counting once 256 KiB of line text has been seen; a
// ranged read reads the whole file to count its lines, and keeps the lines
// in range while their text adds up to at most 256 KiB (`truncated` says
// when a line in range was left out for that). Either way the text must be
// UTF-8, and no line is held whole beyond 256 KiB.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/error.h"
#include "files/read_cache.h"

namespace moxel::files {

struct ReadOutcome {
  std::string path;
  std::string content;
  std::uint64_t total_lines = 0;
  std::uint64_t returned_lines = 0;
  bool truncated = false;
};

struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

inline constexpr std::uint64_t kReadKeepBytes = 65'536;
inline constexpr std::uint64_t kReadStopBytes = 262'144;
inline constexpr std::uint64_t kReadRangeKeepBytes = 262'144;

namespace read {
FileResult<ReadOutcome> execute(const std::filesystem::path& root, ReadCache& cache, std::string_view path,
                                std::optional<LineRange> range = std::nullopt);
}  // namespace read

// Line count of a text: line feeds, plus one for a non-empty last line
// without one.
std::uint32_t line_count(std::string_view text);

}  // namespace moxel::files
