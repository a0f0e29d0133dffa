/*
 * Runs the commits around a plan step and returns each result as a CommitAttempt value instead of
 * an error. The sync commit happens only on a dirty tree. The step commit happens only after the
 * pre-commit hooks pass, with one rerun when the first run rewrote files. The file also renders a
 * successful attempt as a git_commit element, and journals a failed one as the git-commit-failed
 * reply the update returns.
 */
#include "agent/tools/plan_commits.h"

#include <fmt/format.h>

#include "agent/tools/plan_tool.h"
#include "core/session.h"
#include "git/commit_msg.h"
#include "git/hooks.h"
#include "util/utf8.h"

namespace moxel::agent::plan_tool {

namespace net = boost::asio;
using tools::xml_escape;

namespace {

// A git error becomes Failed with the error's full chain text. A success is Committed only when
// the outcome holds Committed, otherwise Clean. The outcome is kept so that
// render_commit_outcome_xml can show the sha and files.
CommitAttempt from_commit(Result<fs::GitCommitOutcome> made) {
  if (!made) return CommitAttempt{CommitAttempt::Kind::Failed, fs::commit_outcome::Clean{}, made.error().chain_text()};
  const bool committed = std::holds_alternative<fs::commit_outcome::Committed>(*made);
  return CommitAttempt{committed ? CommitAttempt::Kind::Committed : CommitAttempt::Kind::Clean, std::move(*made), {}};
}

// Failed and HooksRejected attempts carry the Clean outcome; callers read their text instead.
CommitAttempt failed(std::string text) {
  return CommitAttempt{CommitAttempt::Kind::Failed, fs::commit_outcome::Clean{}, std::move(text)};
}

CommitAttempt rejected(const git::hooks::HookOutcome& run) {
  return CommitAttempt{CommitAttempt::Kind::HooksRejected, fs::commit_outcome::Clean{},
                       join_hook_output(run.out, run.err)};
}

}  // namespace

// A failed dirty check is Failed. A clean tree returns the default attempt (Clean) and makes no
// commit. For example, step "02_fit" on a dirty tree commits with the message "chore(sync): pre
// 02_fit".
CommitAttempt run_sync_commit(const git::GitRepo& repo, std::string_view step_id) {
  auto dirty = repo.is_dirty();
  if (!dirty) return failed(dirty.error().chain_text());
  if (!*dirty) return CommitAttempt{};
  return from_commit(repo.commit_all(fmt::format("chore(sync): pre {}", step_id)));
}

// An error while running the hooks is prefixed "hooks: " or "hooks (retry): ", so the text tells
// which run broke. A Failed hook run becomes HooksRejected with the hooks' own output.
CommitAttempt run_step_commit(const git::GitRepo& repo, const plans::PlanStep& step) {
  using K = git::hooks::HookOutcome::Kind;
  auto first = git::hooks::run_once(repo.root());
  if (!first) return failed("hooks: " + first.error().chain_text());
  if (first->kind == K::Failed) return rejected(*first);
  if (first->kind == K::Modified) {
    // The hooks rewrote files: a second run judges the rewritten tree.
    auto second = git::hooks::run_once(repo.root());
    if (!second) return failed("hooks (retry): " + second.error().chain_text());
    // A second Modified is also a rejection, so hooks that keep rewriting files never reach the
    // commit. When the second run passes, commit_all commits the rewritten files with the rest.
    if (second->kind == K::Failed || second->kind == K::Modified) return rejected(*second);
  }
  return from_commit(repo.commit_all(git::commit_msg::step_message(step)));
}

std::string join_hook_output(std::string_view out, std::string_view err) {
  // Both streams are trimmed at the end, but the separator test below uses the untrimmed err. For
  // example, out "ok\n" and err "warn\n" give "ok\nwarn".
  const auto o = utf8::trim_end(out);
  const auto e = utf8::trim_end(err);
  std::string joined(o);
  // The separator follows the stream as written: an error stream of only a
  // line feed still ends the text with one.
  if (!o.empty() && !err.empty()) joined += '\n';
  joined += e;
  return joined;
}

std::string render_commit_outcome_xml(fs::CommitKind kind, const fs::GitCommitOutcome& outcome) {
  const std::string_view k = codec::to_text(kind);
  const auto* c = std::get_if<fs::commit_outcome::Committed>(&outcome);
  // A Clean outcome has nothing to show, so the element carries only the kind and outcome="clean".
  if (c == nullptr) return fmt::format(R"(<git_commit kind="{}" outcome="clean"/>)", k);
  // The subject is the message's first line. When there is no line feed, find returns npos and
  // substr keeps the whole message. A trailing carriage return from a CRLF message is removed.
  std::string_view subject = std::string_view(c->message).substr(0, c->message.find('\n'));
  if (subject.ends_with('\r')) subject.remove_suffix(1);
  const std::string head =
      fmt::format(R"(<git_commit kind="{}" outcome="committed" sha="{}" subject="{}")", k, xml_escape(c->short_sha),
                  xml_escape(subject));
  if (c->files.empty()) return head + "/>";
  // The file names are joined with ", " and escaped as one text. An empty list gives the
  // self-closing element above instead.
  return fmt::format("{}><files>{}</files></git_commit>", head, xml_escape(fmt::format("{}", fmt::join(c->files, ", "))));
}

net::awaitable<tools::ToolOutcome> commit_failed_message(core::SessionHandle session, fs::CommitKind kind,
                                                         std::string step_id, std::string status, std::string reason,
                                                         std::string details, std::string key) {
  // The append's result is ignored: the reply is returned whether or not the entry was written,
  // and its entry id stays empty. Publishing the plan lets clients see it unchanged.
  fs::EntryKind entry = fs::kind::GitCommitFailed{kind, step_id, reason, details};
  (void)co_await session->append_entry(std::move(entry));
  publish_plan(*session);
  // For example: "hooks rejected; step `02_fit` remains in_progress. See git_commit_failed entry,
  // …, Details: <hook output>".
  std::string message = fmt::format(
      "{}; step `{}` remains {}. See git_commit_failed entry, fix the issue, then retry the same plan transition. "
      "Details: {}",
      reason, step_id, status, details);
  co_return tools::ToolOutcome::err(tools::ToolError::git_commit_failed(std::move(message), kind), std::move(key));
}

}  // namespace moxel::agent::plan_tool
