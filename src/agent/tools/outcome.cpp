/*
 * Turns tool failures into the text the model reads. code() and message() map each ToolError kind
 * to its stable code and its display text. ToolOutcome::err puts both, escaped, into one
 * self-closing tool_error element with no journal entry. classify_file_err maps a file operation's
 * failure onto the ToolError kind of the same name. xml_escape hands off to the renderer's
 * attribute escaping, so tool replies and rendered entries escape alike.
 */
#include "agent/tools/outcome.h"

#include <fmt/format.h>

#include "agent/render/render.h"

namespace moxel::agent::tools {

std::string_view ToolError::code() const {
  switch (kind_) {
    case Kind::BadInput: return "bad-input";
    case Kind::PermissionDenied: return "permission-denied";
    case Kind::KernelGone: return "kernel-gone";
    case Kind::KernelBusy: return "kernel-busy";
    case Kind::NotPython: return "not-python";
    case Kind::ScriptGone: return "script-gone";
    case Kind::PathNotAllowed: return "path-not-allowed";
    case Kind::PathBlocked: return "path-blocked";
    case Kind::NotFound: return "not-found";
    case Kind::AlreadyExists: return "already-exists";
    case Kind::NotRegular: return "not-regular";
    case Kind::NotReadFirst: return "not-read-first";
    case Kind::StaleRead: return "stale-read";
    case Kind::Ambiguous: return "ambiguous";
    case Kind::NoMatch: return "no-match";
    case Kind::EmptyEdit: return "empty-edit";
    case Kind::ExecutionFailed: return "execution-failed";
    case Kind::PlanRequired: return "plan-required";
    case Kind::PlanStale: return "plan-stale";
    case Kind::BacklogStale: return "backlog-stale";
    case Kind::UnknownStep: return "unknown-step";
    case Kind::UnknownBacklogItem: return "unknown-backlog-item";
    case Kind::InvalidPlanTransition: return "invalid-plan-transition";
    case Kind::NoActivePlan: return "no-active-plan";
    case Kind::GitCommitFailed: return "git-commit-failed";
    case Kind::CellTimedOut: return "cell-timeout";
    // A call the agent run could not route: the model named no tool.
    case Kind::UnknownTool: return "bad-input";
  }
  // Reached only when kind_ holds a value outside the enumerators, since the switch names every
  // one of them.
  return "?";
}

// Most kinds put text_ into a fixed template. KernelGone, KernelBusy, ScriptGone, EmptyEdit,
// PlanStale, BacklogStale and NoActivePlan return fixed text and ignore it.
std::string ToolError::message() const {
  const std::string& t = text_;
  switch (kind_) {
    case Kind::BadInput: return fmt::format("invalid tool input: {}", t);
    case Kind::PermissionDenied: return fmt::format("permission denied: {}", t);
    case Kind::KernelGone: return "kernel exited before cell completion";
    case Kind::KernelBusy: return "another cell is already running in this session";
    case Kind::NotPython: return fmt::format("script path is not a .py file: {}", t);
    case Kind::ScriptGone: return "script subprocess supervisor exited before producing a result";
    case Kind::PathNotAllowed: return fmt::format("path not in writable allow-list: {}", t);
    case Kind::PathBlocked: return fmt::format("path is on the read block-list: {}", t);
    case Kind::NotFound: return fmt::format("path does not exist: {}", t);
    case Kind::AlreadyExists: return fmt::format("path already exists: {}", t);
    case Kind::NotRegular: return fmt::format("path is not a regular file: {}", t);
    case Kind::NotReadFirst: return fmt::format("you must read {} before editing it", t);
    case Kind::StaleRead: return fmt::format("file {} changed since you last read it; re-read before editing", t);
    case Kind::Ambiguous: return fmt::format("old_string is ambiguous: {}", t);
    case Kind::NoMatch: return fmt::format("no match for old_string in {}", t);
    case Kind::EmptyEdit: return "old_string and new_string must differ";
    // operation_ is set only by execution_failed(). For example, execution_failed("plan", "disk
    // full") reads "plan failed: disk full".
    case Kind::ExecutionFailed: return fmt::format("{} failed: {}", operation_, t);
    // Names the operation that creates a plan: the model acts on this text.
    case Kind::PlanRequired:
      return fmt::format("a plan is required first: call plan(op='create', goal, steps[]) before {}", t);
    case Kind::PlanStale: return "plan.md was modified externally; re-read the plan in the next turn";
    case Kind::BacklogStale: return "backlog.md was modified externally; re-read the backlog in the next turn";
    case Kind::UnknownStep: return fmt::format("plan has no step {}", t);
    case Kind::UnknownBacklogItem: return fmt::format("backlog has no item {}", t);
    case Kind::InvalidPlanTransition: return fmt::format("invalid plan transition: {}", t);
    case Kind::NoActivePlan: return "no active plan; call plan(op='create', ...) first";
    case Kind::GitCommitFailed:
      // commit_kind_ is set by git_commit_failed() and keeps its default of Sync otherwise. For
      // example, kind Step with text "hooks rejected" reads "git Step commit failed: hooks
      // rejected".
      return fmt::format("git {} commit failed: {}", commit_kind_ == fs::CommitKind::Sync ? "Sync" : "Step", t);
    case Kind::CellTimedOut:
      // The text is the limit in seconds, so "600" reads "cell did not finish within its time
      // limit of 600s and was cancelled".
      return fmt::format("cell did not finish within its time limit of {}s and was cancelled", t);
    case Kind::UnknownTool: return fmt::format("unknown tool: {}", t);
  }
  // As in code(), only an out-of-range kind gets here, and its message is then empty.
  return {};
}

// Both code and message are escaped because they sit inside double-quoted attributes, where an
// unescaped quote in a path would end the attribute early. For example, BadInput with "a<b" gives
// <tool_error type="bad-input" message="invalid tool input: a&lt;b"/>. The outcome has no entry id
// and is_error is true.
ToolOutcome ToolOutcome::err(ToolError error, std::string key) {
  return ToolOutcome{
      fmt::format("<tool_error type=\"{}\" message=\"{}\"/>", xml_escape(error.code()), xml_escape(error.message())),
      std::move(key), std::nullopt, true};
}

// The renderer's attribute escaping is exactly the tools' escaping.
std::string xml_escape(std::string_view text) { return fs::render::xml_escape_attr(text); }

// Each refusal keeps its kind name one to one and keeps its text. EmptyEdit is built without text
// because its message uses none.
ToolError classify_file_err(std::string_view what, files::FileFailure error) {
  using FK = files::FileErrorKind;
  using K = ToolError::Kind;
  // file_error() is non-null only for a refusal of the file layer. Any other failure falls through
  // to the general error below.
  if (const auto* fe = error.file_error()) {
    switch (fe->kind) {
      case FK::PathNotAllowed: return ToolError::of(K::PathNotAllowed, fe->text);
      case FK::PathBlocked: return ToolError::of(K::PathBlocked, fe->text);
      case FK::NotFound: return ToolError::of(K::NotFound, fe->text);
      case FK::AlreadyExists: return ToolError::of(K::AlreadyExists, fe->text);
      case FK::NotRegular: return ToolError::of(K::NotRegular, fe->text);
      case FK::NotReadFirst: return ToolError::of(K::NotReadFirst, fe->text);
      case FK::StaleRead: return ToolError::of(K::StaleRead, fe->text);
      case FK::Ambiguous: return ToolError::of(K::Ambiguous, fe->text);
      case FK::NoMatch: return ToolError::of(K::NoMatch, fe->text);
      case FK::EmptyEdit: return ToolError::of(K::EmptyEdit);
    }
  }
  // Reached when file_error() is null. general() is then dereferenced without a check, so a
  // FileFailure must hold one of the two. For example, what "edit" gives "edit failed: <chain>",
  // with every message of the error's chain.
  return ToolError::execution_failed(std::string(what), error.general()->chain_text());
}

}  // namespace moxel::agent::tools
