#pragma once
// GitRepo: the workspace repository, committed to automatically around the
// agent's plan steps. It holds only the root: every operation opens the
// repository at exactly the root (never searching parent directories) and
// releases everything before it returns. All calls block; callers keep them
// off I/O threads.

#include <filesystem>
#include <string>
#include <string_view>

#include "fs/entry_records.h"
#include "util/error.h"

namespace moxel::git {

// The outcome records are the journal's own (a git_commit entry carries one).
using GitCommitOutcome = fs::GitCommitOutcome;
using Committed = fs::commit_outcome::Committed;
using Clean = fs::commit_outcome::Clean;
using fs::CommitKind;

// The author address used when none is configured anywhere.
inline constexpr std::string_view kAgentName = "moxel agent";
inline constexpr std::string_view kAgentEmail = "agent@moxel.invalid";
// The ignore file written into a workspace that has none.
inline constexpr std::string_view kBaselineGitignore = ".moxel/\n.venv/\n.pixi/\n__pycache__/\n*.pyc\n";

class GitRepo {
 public:
  explicit GitRepo(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Opens or initialises the repository (initial branch "main"), sets a
  // local identity when none is configured, writes the baseline .gitignore
  // when there is none.
  Result<void> ensure() const;
  // Stages everything (not ignored) and commits on HEAD, or reports Clean
  // when the tree equals HEAD's.
  Result<GitCommitOutcome> commit_all(std::string_view message) const;
  // Anything to commit: index or work tree changes, untracked files
  // included, ignored files not.
  Result<bool> is_dirty() const;

 private:
  std::filesystem::path root_;
};

}  // namespace moxel::git
