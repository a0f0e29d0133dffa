/*
 * Keeps the user's permission grants: session pairs in memory and rules in a JSON file under the
 * workspace's daemon directory. load reads the file once; is_allowed checks the rules, then the
 * session pairs, under one mutex. allow_always adds a rule, copies the list and rewrites the file
 * outside the lock through an exclusive temporary file and a rename, taking its own addition back
 * if the write fails. Neither list ever gets the same pair twice.
 */
#include "permissions/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "fs/session.h"
#include "util/child_process.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::permissions {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code as_code(int err) { return {err, std::generic_category()}; }

bool same_pair(std::string_view tool, std::string_view scope, std::string_view other_tool,
               std::string_view other_scope) {
  return tool == other_tool && scope == other_scope;
}

bool holds_rule(const std::vector<Rule>& rules, std::string_view tool, std::string_view scope) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const Rule& r) { return same_pair(r.tool, r.scope, tool, scope); });
}

bool holds_pair(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view tool,
                std::string_view scope) {
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const auto& p) { return same_pair(p.first, p.second, tool, scope); });
}

// Every tool and scope is checked as UTF-8 before encoding, so one bad rule fails the whole
// rewrite with "serialize permissions".
Result<std::string> serialize(const std::vector<Rule>& rules) {
  for (const auto& r : rules) {
    if (!utf8::is_valid(r.tool) || !utf8::is_valid(r.scope)) {
      return fail(Error("rule text is not valid UTF-8").context("serialize permissions"));
    }
  }
  RuleFile file;
  file.rules = rules;
  return codec::encode_pretty(file);
}

}  // namespace

Result<std::shared_ptr<PermissionStore>> PermissionStore::load(const std::filesystem::path& workspace_root) {
  auto path = fs::WorkspacePaths{workspace_root}.daemon_dir() / "permissions.json";
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // Only a missing file counts as an empty store; any other read error is returned with the file
    // named.
    if (bytes.error() == ENOENT) return std::make_shared<PermissionStore>(path);
    return fail(os_error(fmt::format("read {}", path.string()), bytes.error()));
  }
  auto file = codec::decode_text<RuleFile>(*bytes);
  if (!file) return fail(Error(file.error().text()).context(fmt::format("parse {}", path.string())));
  return std::make_shared<PermissionStore>(std::move(path), std::move(file->rules));
}

bool PermissionStore::is_allowed(std::string_view tool, std::string_view scope) const {
  std::lock_guard lock(mutex_);
  return holds_rule(rules_, tool, scope) || holds_pair(session_, tool, scope);
}

void PermissionStore::allow_session(std::string tool, std::string scope) {
  std::lock_guard lock(mutex_);
  if (holds_pair(session_, tool, scope)) return;
  session_.emplace_back(std::move(tool), std::move(scope));
}

Result<void> PermissionStore::allow_always(std::string tool, std::string scope) {
  std::vector<Rule> rules;
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    if (!holds_rule(rules_, tool, scope)) {
      rules_.push_back(Rule{tool, scope, RuleAction::Allow});
      added = true;
    }
    // The list is copied while locked so that the file write below runs without holding mutex_;
    // when the pair was already held the copy is unchanged and the file is still rewritten.
    rules = rules_;
  }
  auto written = write_file(rules);
  if (!written && added) {
    // Take back only what this call added: a grant held before stays.
    std::lock_guard lock(mutex_);
    // Searching from the back finds the entry this call appended, and std::next(it).base() turns
    // the reverse iterator into the forward iterator of that same element. Another call may have
    // appended a different pair meanwhile, so the last matching rule is removed rather than the
    // last element.
    const auto it = std::find_if(rules_.rbegin(), rules_.rend(),
                                 [&](const Rule& r) { return same_pair(r.tool, r.scope, tool, scope); });
    if (it != rules_.rend()) rules_.erase(std::next(it).base());
  }
  return written;
}

std::vector<Rule> PermissionStore::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

Result<void> PermissionStore::write_file(const std::vector<Rule>& rules) const {
  const auto dir = path_.parent_path();
  if (dir.empty()) return fail("permissions file has no parent");
  if (auto ec = make_private_dirs(dir)) return fail(os_error(fmt::format("create {}", dir.string()), ec));
  // The process id keeps the name distinct between processes but not between overlapping calls
  // within this one.
  const auto tmp = dir / fmt::format("permissions.tmp.{}", ::getpid());
  auto bytes = serialize(rules);
  if (!bytes) return fail(bytes.error());

  // A file left at the temporary name by an earlier process with our id is
  // stale; whatever is there is unlinked, never opened, so a planted link
  // cannot redirect the write.
  ::unlink(tmp.c_str());
  UniqueFd fd(open_private(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(fmt::format("write {}", tmp.string()), last_error()));

  auto give_up = [&](const std::error_code& ec, std::string context) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(os_error(std::move(context), ec));
  };
  // Flushed before the rename, so that a crash leaves the old list or the
  // new one, never an empty file.
  std::error_code ec = as_code(write_all(fd.get(), *bytes));
  // Each step runs only after the one before it succeeded; the first error code is the one
  // reported, and any failure removes the temporary file.
  if (!ec) ec = as_code(full_flush(fd.get()));
  if (!ec) ec = as_code(fd.close());
  if (ec) return give_up(ec, fmt::format("write {}", tmp.string()));

  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return give_up(last_error(), fmt::format("rename {} -> {}", tmp.string(), path_.string()));
  }
  return {};
}

}  // namespace moxel::permissions
