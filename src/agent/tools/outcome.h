#pragma once
// How a tool call ends, as the model and the agent run see it.
//
// Every call of one of the agent's tools ends in one ToolOutcome: the reply
// the model reads (small XML-like elements, or a `tool_error` element), the
// call's repetition key, the journal entry that records the call when the
// tool wrote one, and whether it failed. Failures the model is told about
// form the closed set ToolError: each has a stable kebab-case code and a
// one-line message, and both are part of what the model learns to read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/error.h"
#include "fs/entry_records.h"

namespace moxel::agent::tools {

class ToolError {
 public:
  enum class Kind : std::uint8_t {
    BadInput,
    PermissionDenied,
    KernelGone,
    KernelBusy,
    NotPython,
    ScriptGone,
    PathNotAllowed,
    PathBlocked,
    NotFound,
    AlreadyExists,
    NotRegular,
    NotReadFirst,
    StaleRead,
    Ambiguous,
    NoMatch,
    EmptyEdit,
    ExecutionFailed,
    PlanRequired,
    PlanStale,
    BacklogStale,
    UnknownStep,
    UnknownBacklogItem,
    InvalidPlanTransition,
    NoActivePlan,
    GitCommitFailed,
    CellTimedOut,
    UnknownTool,
  };

  // Variants that carry one text (a detail, a path, an id, a tool name, the
  // time limit in seconds) or nothing.
  static ToolError of(Kind kind, std::string text = {}) { return ToolError(kind, std::move(text)); }
  static ToolError bad_input(std::string detail) { return of(Kind::BadInput, std::move(detail)); }
  static ToolError permission_denied(std::string reason) { return of(Kind::PermissionDenied, std::move(reason)); }
  static ToolError execution_failed(std::string operation, std::string detail) {
    ToolError e(Kind::ExecutionFailed, std::move(detail));
    e.operation_ = std::move(operation);
    return e;
  }
  static ToolError git_commit_failed(std::string message, fs::CommitKind kind) {
    ToolError e(Kind::GitCommitFailed, std::move(message));
    e.commit_kind_ = kind;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "bad-input", "permission-denied", ...
  std::string_view code() const;
  // The display text, e.g. "invalid tool input: {detail}"; not escaped.
  std::string message() const;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string operation_;                               // ExecutionFailed
  fs::CommitKind commit_kind_ = fs::CommitKind::Sync;  // GitCommitFailed
};

struct ToolOutcome {
  std::string content;                  // the reply, or a `tool_error` element
  std::string key;                      // the call's repetition key
  std::optional<std::string> entry_id;  // the journal entry recording the call
  bool is_error = false;

  // `<tool_error type="{code}" message="{message}"/>`, escaped, no entry id.
  static ToolOutcome err(ToolError error, std::string key);
  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// & < > and the double quote replaced by entities, the ampersand first;
// nothing else changes.
std::string xml_escape(std::string_view text);

// A file operation's refusal as the error of the same kind (its text kept);
// any other failure as `execution-failed` for operation `what`, with the
// whole chain of the error's messages.
ToolError classify_file_err(std::string_view what, files::FileFailure error);

}  // namespace moxel::agent::tools
