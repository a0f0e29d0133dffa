#pragma once
// Glob: the workspace files whose relative path matches a glob pattern.
//
// Patterns are compiled to one anchored RE2 expression over the bytes of the
// relative text: `*` and `?` stay within a component, `**` as a whole
// component spans directories, `[...]` classes (negated by `!` or `^`),
// `{a,b}` alternatives (empty ones dropped), `\` escapes. A leading dot is
// not special.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/error.h"

namespace re2 {
class RE2;
}

namespace moxel::files {

struct GlobOutcome {
  std::string pattern;
  std::vector<std::string> matches;
  bool truncated = false;
};

inline constexpr std::size_t kGlobCap = 1000;

namespace glob {

// The RE2 syntax for a glob pattern, or the pattern error.
Result<std::string> to_regex(std::string_view pattern);

class Matcher {
 public:
  static Result<Matcher> compile(std::string_view pattern);
  bool matches(std::string_view relative) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

FileResult<GlobOutcome> execute(const std::filesystem::path& root, std::string_view pattern);

}  // namespace glob
}  // namespace moxel::files
