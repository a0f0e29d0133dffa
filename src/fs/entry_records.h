/*
 * Declares value types for the codec. Each type has a kFields table that pairs a JSON key with a
 * member pointer and a presence rule (required, optional, always, omit_false, omit_empty), plus a
 * kTypeName label. The plan_step and commit_outcome alternatives also carry a kTag and are
 * gathered into std::variant types. The specialisations in moxel::codec fill in the rest:
 * EnumTraits lists the texts of each enumeration, and TaggedTraits names the key that holds an
 * alternative's kTag. Every record defaults operator==, which compares all of its members.
 */
#pragma once
// Records and enumerations nested in journal entries: the outcome of a cell
// or script run, a proposed plan step, a git commit outcome, and the
// permission decisions. Each is a struct with a field table for the shared
// codec; the keys are written in table order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/codec.h"

namespace moxel::fs {

// Each enumeration's texts come from its EnumTraits specialisation below, one per enumerator in
// declaration order. The array sizes are fixed at the enumerator counts, so adding an enumerator
// needs a matching text there.
enum class CellStatus { Ok, Error, Aborted };
enum class ScriptStatus { Ok, Error, TimedOut, Aborted };
enum class CommitKind { Sync, Step };
enum class ApprovalDecision { Allow, AllowAlways, Deny, DenyAlways };
enum class PermissionChoice { AllowOnce, AllowSession, AllowAlways, Deny };

// A summary of the value of a cell's last expression.
struct ResultValue {
  // This is the only required key of ResultValue; every other member is either optional or, for
  // preview_truncated, a bool under omit_false.
  std::string type;
  std::optional<std::string> title;
  std::optional<std::string> preview;
  // A plain bool that defaults to false, rather than an optional, so it has no unset state of its
  // own.
  bool preview_truncated = false;
  std::optional<std::uint64_t> bytes_estimate;
  std::optional<std::string> handle;

  friend bool operator==(const ResultValue&, const ResultValue&) = default;
  static constexpr std::string_view kTypeName = "struct ResultValue";
  static constexpr auto kFields = std::make_tuple(
      codec::field("type", &ResultValue::type, codec::required),
      codec::field("title", &ResultValue::title, codec::optional),
      codec::field("preview", &ResultValue::preview, codec::optional),
      codec::field("preview_truncated", &ResultValue::preview_truncated, codec::omit_false),
      codec::field("bytes_estimate", &ResultValue::bytes_estimate, codec::optional),
      codec::field("handle", &ResultValue::handle, codec::optional));
};

// A rich output of a cell (an image).
struct Display {
  // mime is the only required key of Display; data, byte count, width and height may each be
  // absent on their own, with the pixel sizes 32-bit and the byte count 64-bit.
  std::string mime;
  std::optional<std::string> data;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool truncated = false;

  friend bool operator==(const Display&, const Display&) = default;
  static constexpr std::string_view kTypeName = "struct Display";
  static constexpr auto kFields = std::make_tuple(
      codec::field("mime", &Display::mime, codec::required),
      codec::field("data", &Display::data, codec::optional),
      codec::field("bytes", &Display::bytes, codec::optional),
      codec::field("width", &Display::width, codec::optional),
      codec::field("height", &Display::height, codec::optional),
      codec::field("truncated", &Display::truncated, codec::omit_false));
};

// The journalled outcome of one cell run.
struct CellEnvelope {
  CellStatus status = CellStatus::Ok;
  // Stored under the key "stdout" (and stderr_text under "stderr"), with the always rule instead
  // of optional, because the member is a plain string.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::uint64_t> duration_ms;
  std::optional<ResultValue> result;
  // Arbitrary JSON kept as an nlohmann::json value, with no field table of its own.
  std::optional<nlohmann::json> introspection;
  // An empty vector is the no-displays case and falls under omit_empty; there is no optional
  // wrapper to tell absent from empty.
  std::vector<Display> displays;

  friend bool operator==(const CellEnvelope&, const CellEnvelope&) = default;
  static constexpr std::string_view kTypeName = "struct CellEnvelope";
  static constexpr auto kFields = std::make_tuple(
      codec::field("status", &CellEnvelope::status, codec::required),
      codec::field("stdout", &CellEnvelope::stdout_text, codec::always),
      codec::field("stderr", &CellEnvelope::stderr_text, codec::always),
      codec::field("duration_ms", &CellEnvelope::duration_ms, codec::optional),
      codec::field("result", &CellEnvelope::result, codec::optional),
      codec::field("introspection", &CellEnvelope::introspection, codec::optional),
      codec::field("displays", &CellEnvelope::displays, codec::omit_empty));
};

// The journalled outcome of one script run.
struct ScriptEnvelopeRecord {
  ScriptStatus status = ScriptStatus::Ok;
  // Optional and signed 32-bit; the type does not tie its presence to status.
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  // Unlike CellEnvelope's optional duration, this one is a required plain count that defaults to
  // 0.
  std::uint64_t duration_ms = 0;

  friend bool operator==(const ScriptEnvelopeRecord&, const ScriptEnvelopeRecord&) = default;
  static constexpr std::string_view kTypeName = "struct ScriptEnvelopeRecord";
  static constexpr auto kFields = std::make_tuple(
      codec::field("status", &ScriptEnvelopeRecord::status, codec::required),
      codec::field("exit_code", &ScriptEnvelopeRecord::exit_code, codec::optional),
      codec::field("stdout", &ScriptEnvelopeRecord::stdout_text, codec::always),
      codec::field("stderr", &ScriptEnvelopeRecord::stderr_text, codec::always),
      codec::field("duration_ms", &ScriptEnvelopeRecord::duration_ms, codec::required));
};

// A step proposed in a plan_proposed entry, tagged by "kind". Not the plan
// document's step.
namespace plan_step {
// Under TaggedTraits<PlanStep>, each alternative's kTag goes under the key "kind". For example, a
// Cell with code "x" is the object with kind "cell" and code "x".
struct Cell {
  std::string code;
  friend bool operator==(const Cell&, const Cell&) = default;
  static constexpr std::string_view kTag = "cell";
  static constexpr std::string_view kTypeName = "struct variant PlanStep::Cell";
  static constexpr auto kFields = std::make_tuple(codec::field("code", &Cell::code, codec::required));
};
struct FileAuthor {
  std::string path;
  std::optional<std::string> rationale;
  friend bool operator==(const FileAuthor&, const FileAuthor&) = default;
  static constexpr std::string_view kTag = "file_author";
  static constexpr std::string_view kTypeName = "struct variant PlanStep::FileAuthor";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &FileAuthor::path, codec::required),
                                                  codec::field("rationale", &FileAuthor::rationale, codec::optional));
};
struct ToolCall {
  std::string tool;
  // Held as raw JSON and listed with the always rule, so any JSON value, including null, fits the
  // member.
  nlohmann::json args;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
  static constexpr std::string_view kTag = "tool_call";
  static constexpr std::string_view kTypeName = "struct variant PlanStep::ToolCall";
  static constexpr auto kFields = std::make_tuple(codec::field("tool", &ToolCall::tool, codec::required),
                                                  codec::field("args", &ToolCall::args, codec::always));
};
struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
  static constexpr std::string_view kTag = "note";
  static constexpr std::string_view kTypeName = "struct variant PlanStep::Note";
  static constexpr auto kFields = std::make_tuple(codec::field("text", &Note::text, codec::required));
};
}  // namespace plan_step

using PlanStep = std::variant<plan_step::Cell, plan_step::FileAuthor, plan_step::ToolCall, plan_step::Note>;

// The result of a commit, tagged by "result".
namespace commit_outcome {
struct Committed {
  // sha and short_sha are both stored and both required; the code here does not derive one from
  // the other.
  std::string sha;
  std::string short_sha;
  std::string message;
  std::vector<std::string> files;
  friend bool operator==(const Committed&, const Committed&) = default;
  static constexpr std::string_view kTag = "committed";
  static constexpr std::string_view kTypeName = "struct variant GitCommitOutcome::Committed";
  static constexpr auto kFields = std::make_tuple(codec::field("sha", &Committed::sha, codec::required),
                                                  codec::field("short_sha", &Committed::short_sha, codec::required),
                                                  codec::field("message", &Committed::message, codec::required),
                                                  codec::field("files", &Committed::files, codec::omit_empty));
};
// Clean has no members and its field table is an empty tuple, so only its tag "clean" under the
// "result" key describes it.
struct Clean {
  friend bool operator==(const Clean&, const Clean&) = default;
  static constexpr std::string_view kTag = "clean";
  static constexpr std::string_view kTypeName = "unit variant GitCommitOutcome::Clean";
  static constexpr auto kFields = std::tuple<>{};
};
}  // namespace commit_outcome

using GitCommitOutcome = std::variant<commit_outcome::Committed, commit_outcome::Clean>;

}  // namespace moxel::fs

namespace moxel::codec {

template <>
struct EnumTraits<fs::CellStatus> {
  // Three texts for the three CellStatus values; index 0, "ok", pairs with Ok.
  static constexpr std::array<std::string_view, 3> kTexts{"ok", "error", "aborted"};
};
template <>
struct EnumTraits<fs::ScriptStatus> {
  // ScriptStatus adds "timed_out" for TimedOut, the one value that CellStatus lacks.
  static constexpr std::array<std::string_view, 4> kTexts{"ok", "error", "timed_out", "aborted"};
};
template <>
struct EnumTraits<fs::CommitKind> {
  static constexpr std::array<std::string_view, 2> kTexts{"sync", "step"};
};
template <>
struct EnumTraits<fs::ApprovalDecision> {
  static constexpr std::array<std::string_view, 4> kTexts{"allow", "allow_always", "deny", "deny_always"};
};
template <>
struct EnumTraits<fs::PermissionChoice> {
  static constexpr std::array<std::string_view, 4> kTexts{"allow_once", "allow_session", "allow_always", "deny"};
};
// PlanStep uses "kind" as its tag key, while GitCommitOutcome below uses "result". Each
// alternative's kTag must differ from its siblings' so the alternatives can be told apart.
template <>
struct TaggedTraits<fs::PlanStep> {
  static constexpr std::string_view kTagKey = "kind";
  static constexpr std::string_view kTypeName = "internally tagged enum PlanStep";
};
template <>
struct TaggedTraits<fs::GitCommitOutcome> {
  static constexpr std::string_view kTagKey = "result";
  static constexpr std::string_view kTypeName = "internally tagged enum GitCommitOutcome";
};

}  // namespace moxel::codec
