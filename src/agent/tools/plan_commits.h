#pragma once
// The commits around a plan step, when git integration is on:
//
//   step -> in_progress : sync commit "chore(sync): pre <step id>" of a
//                         dirty tree, so the step's work starts committed
//   step -> done        : pre-commit hooks (a second run when the first
//                         rewrote files), then a commit with the step's
//                         conventional-commit message
//
// Every failure of the hooks or of git is a value (CommitAttempt); the
// update turns one into the `git-commit-failed` outcome and saves nothing.
// The git and hook work blocks the calling thread while it lasts.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "agent/tools/outcome.h"
#include "core/session_fwd.h"
#include "fs/entry_records.h"
#include "git/repo.h"
#include "plans/types.h"

namespace moxel::agent::plan_tool {

struct CommitAttempt {
  enum class Kind { Committed, Clean, HooksRejected, Failed };
  Kind kind = Kind::Clean;
  fs::GitCommitOutcome outcome = fs::commit_outcome::Clean{};  // Committed and Clean
  std::string text;  // HooksRejected: the hooks' output; Failed: the error's full text

  bool made_commit() const { return kind == Kind::Committed; }
  bool succeeded() const { return kind == Kind::Committed || kind == Kind::Clean; }
};

CommitAttempt run_sync_commit(const git::GitRepo& repo, std::string_view step_id);
// `step` as the update will save it (new status and result).
CommitAttempt run_step_commit(const git::GitRepo& repo, const plans::PlanStep& step);

// stdout and stderr with trailing white space removed, joined by a line
// feed when both are non-empty.
std::string join_hook_output(std::string_view out, std::string_view err);

// The `git_commit` element the model reads for a clean or committed attempt.
std::string render_commit_outcome_xml(fs::CommitKind kind, const fs::GitCommitOutcome& outcome);

// Journals `git_commit_failed`, publishes the unchanged plan, and returns
// the `git-commit-failed` outcome; `status` is the step's status before the
// call.
boost::asio::awaitable<tools::ToolOutcome> commit_failed_message(core::SessionHandle session, fs::CommitKind kind,
                                                                 std::string step_id, std::string status,
                                                                 std::string reason, std::string details,
                                                                 std::string key);

}  // namespace moxel::agent::plan_tool
