#pragma once
// The permission store: the grants the user has given, each an exact pair of
// tool name and scope, compared byte for byte (no case folding, no path
// normalisation, no patterns).
//
// Session grants live in memory until the daemon ends. Rules ("always"
// grants) also live in `.moxel/daemon/permissions.json`, read once at start
// and rewritten whole by every `allow_always`:
//
//   {
//     "rules": [
//       {
//         "tool": "file_delete",
//         "scope": "data/old.csv",
//         "action": "allow"
//       }
//     ]
//   }
//
// two spaces per level, "rules": [] when there are none, no line feed after
// the closing brace. The rewrite goes through `permissions.tmp.<pid>` in the
// same directory, created exclusively and flushed to stable storage before
// it is renamed over the file, so the file is always an old or a new whole
// list. Grants are never withdrawn while the daemon runs; a rewrite that
// fails leaves both the file and the in-memory rules as they were.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/codec.h"
#include "util/error.h"

namespace moxel::permissions {

enum class RuleAction { Allow };

struct Rule {
  std::string tool;
  std::string scope;
  RuleAction action = RuleAction::Allow;

  friend bool operator==(const Rule&, const Rule&) = default;
  static constexpr std::string_view kTypeName = "struct Rule";
  static constexpr auto kFields = std::make_tuple(codec::field("tool", &Rule::tool, codec::required),
                                                  codec::field("scope", &Rule::scope, codec::required),
                                                  codec::field("action", &Rule::action, codec::required));
};

// The content of permissions.json; a missing "rules" means none.
struct RuleFile {
  std::vector<Rule> rules;

  static constexpr std::string_view kTypeName = "struct RuleFile";
  static constexpr auto kFields = std::make_tuple(codec::field("rules", &RuleFile::rules, codec::always));
};

class PermissionStore {
 public:
  // An empty store whose rules file is `path`, for `load` and for tests.
  explicit PermissionStore(std::filesystem::path path, std::vector<Rule> rules = {})
      : path_(std::move(path)), rules_(std::move(rules)) {}

  // Reads `<workspace_root>/.moxel/daemon/permissions.json`; a missing file
  // gives no rules. Fails with "read {}" or "parse {}" naming the file.
  static Result<std::shared_ptr<PermissionStore>> load(const std::filesystem::path& workspace_root);

  // Checking (every tool call).
  bool is_allowed(std::string_view tool, std::string_view scope) const;

  // Granting (after the user's answer). A pair already held is not added
  // again.
  void allow_session(std::string tool, std::string scope);
  // Remembers the pair as a rule and rewrites the file, also when the pair
  // was held already. Fails with "permissions file has no parent",
  // "create {}", "serialize permissions", "write {}" or "rename {} -> {}";
  // the rules are then what they were before the call. Rewrites must not
  // overlap (the temporary file's name depends only on the process id).
  Result<void> allow_always(std::string tool, std::string scope);

  const std::filesystem::path& path() const { return path_; }
  // A copy of the rules, in file order and then in the order added.
  std::vector<Rule> rules() const;

 private:
  Result<void> write_file(const std::vector<Rule>& rules) const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards rules_ and session_; never held over file I/O
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::string>> session_;
};

}  // namespace moxel::permissions

namespace moxel::codec {
template <>
struct EnumTraits<permissions::RuleAction> {
  static constexpr std::array<std::string_view, 1> kTexts{"allow"};
};
}  // namespace moxel::codec
