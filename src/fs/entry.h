/*
 * Each kind struct pairs its members with three statics: kTag, the text written under the tag key;
 * kTypeName; and kFields, a tuple of codec::field(key, member pointer, marker...) entries whose
 * order is the table order of the keys. EntryKind derives from a std::variant of all the kind
 * structs, and the TaggedTraits specialization at the end names "type" as the tag key. Entry wraps
 * one kind with its id and ts through a kFields table of its own, and entry.cpp hands these types
 * to the codec. A new kind needs a struct with all three statics, listed in both copies of the
 * variant's type list.
 */
#pragma once
// Journal entries: one record of everything that happens in a session.
//
// A journal line is `{"id":<ULID>,"ts":<UTC time>,"kind":{"type":<tag>,...}}`
// in compact JSON. The kind is one of 38 variants in a fixed order (the order
// is the variant index a client may use instead of the tag); each variant's
// keys follow "type" in its table order. The same bytes are the journal line
// and the entry carried by the client protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/entry_records.h"
#include "util/codec.h"
#include "util/error.h"

namespace moxel::fs {

namespace kind {

// This is index 0 of EntryKind because it is listed first. As with every kind here, equality is
// the defaulted member-wise comparison, so two user intents are equal exactly when their text is.
struct UserIntent {
  std::string text;
  friend bool operator==(const UserIntent&, const UserIntent&) = default;
  static constexpr std::string_view kTag = "user_intent";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::UserIntent";
  static constexpr auto kFields = std::make_tuple(codec::field("text", &UserIntent::text, codec::required));
};

// The steps are PlanStep records from entry_records.h, kept in list order. Equality compares the
// vectors element by element, so the same steps in another order make a different entry.
struct PlanProposed {
  std::vector<PlanStep> steps;
  friend bool operator==(const PlanProposed&, const PlanProposed&) = default;
  static constexpr std::string_view kTag = "plan_proposed";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PlanProposed";
  static constexpr auto kFields = std::make_tuple(codec::field("steps", &PlanProposed::steps, codec::required));
};

// Names the approved plan only by its plan_id string; nothing in this struct ties it to a
// PlanProposed entry.
struct PlanApproved {
  std::string plan_id;
  friend bool operator==(const PlanApproved&, const PlanApproved&) = default;
  static constexpr std::string_view kTag = "plan_approved";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PlanApproved";
  static constexpr auto kFields = std::make_tuple(codec::field("plan_id", &PlanApproved::plan_id, codec::required));
};

// AgentText and AgentReasoning have the same single text key, so the tag is the only thing in
// their compact JSON that tells them apart.
struct AgentText {
  std::string text;
  friend bool operator==(const AgentText&, const AgentText&) = default;
  static constexpr std::string_view kTag = "agent_text";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::AgentText";
  static constexpr auto kFields = std::make_tuple(codec::field("text", &AgentText::text, codec::required));
};

// Shaped like AgentText but at index 4 rather than 3; swapping their places in the variant list
// would swap their indices.
struct AgentReasoning {
  std::string text;
  friend bool operator==(const AgentReasoning&, const AgentReasoning&) = default;
  static constexpr std::string_view kTag = "agent_reasoning";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::AgentReasoning";
  static constexpr auto kFields = std::make_tuple(codec::field("text", &AgentReasoning::text, codec::required));
};

// Three required string keys in the order cell_id, language, code. CellExec repeats this exact
// prefix and appends envelope, so the JSON of the two kinds agrees up to the envelope key.
struct CellStarted {
  std::string cell_id;
  std::string language;
  std::string code;
  friend bool operator==(const CellStarted&, const CellStarted&) = default;
  static constexpr std::string_view kTag = "cell_started";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::CellStarted";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellStarted::cell_id, codec::required),
                                                  codec::field("language", &CellStarted::language, codec::required),
                                                  codec::field("code", &CellStarted::code, codec::required));
};

// envelope is a CellEnvelope from entry_records.h, written as the fourth key after the three
// copied from CellStarted. The defaulted equality needs CellEnvelope to support operator==.
struct CellExec {
  std::string cell_id;
  std::string language;
  std::string code;
  CellEnvelope envelope;
  friend bool operator==(const CellExec&, const CellExec&) = default;
  static constexpr std::string_view kTag = "cell_exec";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::CellExec";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellExec::cell_id, codec::required),
                                                  codec::field("language", &CellExec::language, codec::required),
                                                  codec::field("code", &CellExec::code, codec::required),
                                                  codec::field("envelope", &CellExec::envelope, codec::required));
};

// Carries only the cell_id and a free-text reason; the language and code of the cell are not
// repeated here.
struct CellAborted {
  std::string cell_id;
  std::string reason;
  friend bool operator==(const CellAborted&, const CellAborted&) = default;
  static constexpr std::string_view kTag = "cell_aborted";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::CellAborted";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellAborted::cell_id, codec::required),
                                                  codec::field("reason", &CellAborted::reason, codec::required));
};

// args, the last key, is the one field marked omit_empty instead of required. script_id and path
// are required strings.
struct ScriptStarted {
  std::string script_id;
  std::string path;
  std::vector<std::string> args;
  friend bool operator==(const ScriptStarted&, const ScriptStarted&) = default;
  static constexpr std::string_view kTag = "script_started";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::ScriptStarted";
  static constexpr auto kFields = std::make_tuple(codec::field("script_id", &ScriptStarted::script_id, codec::required),
                                                  codec::field("path", &ScriptStarted::path, codec::required),
                                                  codec::field("args", &ScriptStarted::args, codec::omit_empty));
};

// Mirrors ScriptStarted key for key and appends envelope. That envelope is a ScriptEnvelopeRecord,
// not the CellEnvelope that CellExec carries, so the two exec kinds do not share an envelope type.
struct ScriptExec {
  std::string script_id;
  std::string path;
  std::vector<std::string> args;
  ScriptEnvelopeRecord envelope;
  friend bool operator==(const ScriptExec&, const ScriptExec&) = default;
  static constexpr std::string_view kTag = "script_exec";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::ScriptExec";
  static constexpr auto kFields = std::make_tuple(codec::field("script_id", &ScriptExec::script_id, codec::required),
                                                  codec::field("path", &ScriptExec::path, codec::required),
                                                  codec::field("args", &ScriptExec::args, codec::omit_empty),
                                                  codec::field("envelope", &ScriptExec::envelope, codec::required));
};

// Same two-key shape as CellAborted, keyed by script_id instead of cell_id.
struct ScriptAborted {
  std::string script_id;
  std::string reason;
  friend bool operator==(const ScriptAborted&, const ScriptAborted&) = default;
  static constexpr std::string_view kTag = "script_aborted";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::ScriptAborted";
  static constexpr auto kFields = std::make_tuple(codec::field("script_id", &ScriptAborted::script_id, codec::required),
                                                  codec::field("reason", &ScriptAborted::reason, codec::required));
};

// rationale is the only std::optional member and the only one marked optional. For equality, an
// absent rationale and an empty string are different values.
struct FileAuthored {
  std::string path;
  std::string diff;
  std::optional<std::string> rationale;
  friend bool operator==(const FileAuthored&, const FileAuthored&) = default;
  static constexpr std::string_view kTag = "file_authored";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::FileAuthored";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &FileAuthored::path, codec::required),
                                                  codec::field("diff", &FileAuthored::diff, codec::required),
                                                  codec::field("rationale", &FileAuthored::rationale, codec::optional));
};

// A single required name string.
struct SkillLoaded {
  std::string name;
  friend bool operator==(const SkillLoaded&, const SkillLoaded&) = default;
  static constexpr std::string_view kTag = "skill_loaded";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::SkillLoaded";
  static constexpr auto kFields = std::make_tuple(codec::field("name", &SkillLoaded::name, codec::required));
};

// decision defaults to ApprovalDecision::Allow, so a default-constructed Approval already allows.
// Code that builds one member by member must set decision to record anything else. permission and
// pattern are plain strings, and no format is checked here.
struct Approval {
  std::string permission;
  std::string pattern;
  ApprovalDecision decision = ApprovalDecision::Allow;
  friend bool operator==(const Approval&, const Approval&) = default;
  static constexpr std::string_view kTag = "approval";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::Approval";
  static constexpr auto kFields = std::make_tuple(codec::field("permission", &Approval::permission, codec::required),
                                                  codec::field("pattern", &Approval::pattern, codec::required),
                                                  codec::field("decision", &Approval::decision, codec::required));
};

// repeats is a 32-bit count. key comes last and is marked omit_empty, unlike tool and repeats,
// which are required.
struct DoomLoop {
  std::string tool;
  std::uint32_t repeats = 0;
  std::string key;
  friend bool operator==(const DoomLoop&, const DoomLoop&) = default;
  static constexpr std::string_view kTag = "doom_loop";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::DoomLoop";
  static constexpr auto kFields = std::make_tuple(codec::field("tool", &DoomLoop::tool, codec::required),
                                                  codec::field("repeats", &DoomLoop::repeats, codec::required),
                                                  codec::field("key", &DoomLoop::key, codec::omit_empty));
};

// args and result hold arbitrary nlohmann::json values, so their shape is not checked here. args
// carries the marker always rather than required, and result is optional. The defaulted equality
// compares them with nlohmann::json's operator==, which compares the values themselves.
struct ToolCall {
  std::string tool;
  nlohmann::json args;
  std::optional<nlohmann::json> result;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
  static constexpr std::string_view kTag = "tool_call";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::ToolCall";
  static constexpr auto kFields = std::make_tuple(codec::field("tool", &ToolCall::tool, codec::required),
                                                  codec::field("args", &ToolCall::args, codec::always),
                                                  codec::field("result", &ToolCall::result, codec::optional));
};

// Inside namespace kind, from here on an unqualified Error names this struct, not the moxel::Error
// that syserr.h builds. Code added to this namespace after this point must qualify the error type.
// message is required and source is optional.
struct Error {
  std::string message;
  std::optional<std::string> source;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr std::string_view kTag = "error";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::Error";
  static constexpr auto kFields = std::make_tuple(codec::field("message", &Error::message, codec::required),
                                                  codec::field("source", &Error::source, codec::optional));
};

// Only model and duration_ms are required. The token counts, stop_reason and the tool counts are
// std::optional, so a turn without usage data stays distinct from one with zero tokens. The token
// and tool counts are 32-bit while duration_ms is 64-bit, and none of them carries the as_usize
// marker.
struct AgentTurn {
  std::string model;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> stop_reason;
  std::optional<std::uint32_t> tool_calls;
  std::optional<std::uint32_t> tool_errors;
  friend bool operator==(const AgentTurn&, const AgentTurn&) = default;
  static constexpr std::string_view kTag = "agent_turn";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::AgentTurn";
  static constexpr auto kFields = std::make_tuple(codec::field("model", &AgentTurn::model, codec::required),
                                                  codec::field("input_tokens", &AgentTurn::input_tokens, codec::optional),
                                                  codec::field("output_tokens", &AgentTurn::output_tokens, codec::optional),
                                                  codec::field("duration_ms", &AgentTurn::duration_ms, codec::required),
                                                  codec::field("stop_reason", &AgentTurn::stop_reason, codec::optional),
                                                  codec::field("tool_calls", &AgentTurn::tool_calls, codec::optional),
                                                  codec::field("tool_errors", &AgentTurn::tool_errors, codec::optional));
};

// request_id, tool and scope come first, in the same order as in PermissionDecision, so a request
// and its decision share their first three keys. Only the request has a rationale.
struct PermissionRequest {
  std::string request_id;
  std::string tool;
  std::string scope;
  std::optional<std::string> rationale;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
  static constexpr std::string_view kTag = "permission_request";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PermissionRequest";
  static constexpr auto kFields = std::make_tuple(codec::field("request_id", &PermissionRequest::request_id, codec::required),
                                                  codec::field("tool", &PermissionRequest::tool, codec::required),
                                                  codec::field("scope", &PermissionRequest::scope, codec::required),
                                                  codec::field("rationale", &PermissionRequest::rationale, codec::optional));
};

// decision defaults to PermissionChoice::AllowOnce in a default-constructed value, so it must be
// set explicitly to record any other choice. actor is a required string and is the fifth key,
// after decision.
struct PermissionDecision {
  std::string request_id;
  std::string tool;
  std::string scope;
  PermissionChoice decision = PermissionChoice::AllowOnce;
  std::string actor;
  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
  static constexpr std::string_view kTag = "permission_decision";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PermissionDecision";
  static constexpr auto kFields = std::make_tuple(codec::field("request_id", &PermissionDecision::request_id, codec::required),
                                                  codec::field("tool", &PermissionDecision::tool, codec::required),
                                                  codec::field("scope", &PermissionDecision::scope, codec::required),
                                                  codec::field("decision", &PermissionDecision::decision, codec::required),
                                                  codec::field("actor", &PermissionDecision::actor, codec::required));
};

// The members are named from_ and to_, but the table writes them under the keys "from" and "to".
// The key text in codec::field, not the member name, is what the JSON holds: renaming a member
// leaves the output unchanged, while editing the key string changes it.
struct AutonomyChanged {
  std::string from_;
  std::string to_;
  friend bool operator==(const AutonomyChanged&, const AutonomyChanged&) = default;
  static constexpr std::string_view kTag = "autonomy_changed";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::AutonomyChanged";
  static constexpr auto kFields = std::make_tuple(codec::field("from", &AutonomyChanged::from_, codec::required),
                                                  codec::field("to", &AutonomyChanged::to_, codec::required));
};

// The counts match the fields of ReadOutcome in read.h, and range_start and range_end match
// LineRange's start and end. Both range fields are std::optional here, in line with
// read::execute's optional range. The four numeric fields are 64-bit and carry the as_usize
// marker; truncated is marked omit_false.
struct FileRead {
  std::string path;
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::uint64_t total_lines = 0;
  std::uint64_t returned_lines = 0;
  bool truncated = false;
  friend bool operator==(const FileRead&, const FileRead&) = default;
  static constexpr std::string_view kTag = "file_read";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::FileRead";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &FileRead::path, codec::required),
                                                  codec::field("range_start", &FileRead::range_start, codec::optional, codec::as_usize),
                                                  codec::field("range_end", &FileRead::range_end, codec::optional, codec::as_usize),
                                                  codec::field("total_lines", &FileRead::total_lines, codec::required, codec::as_usize),
                                                  codec::field("returned_lines", &FileRead::returned_lines, codec::required, codec::as_usize),
                                                  codec::field("truncated", &FileRead::truncated, codec::omit_false));
};

// matches is a 64-bit count marked as_usize; truncated is marked omit_false, as in FileRead and
// Grep.
struct Glob {
  std::string pattern;
  std::uint64_t matches = 0;
  bool truncated = false;
  friend bool operator==(const Glob&, const Glob&) = default;
  static constexpr std::string_view kTag = "glob";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::Glob";
  static constexpr auto kFields = std::make_tuple(codec::field("pattern", &Glob::pattern, codec::required),
                                                  codec::field("matches", &Glob::matches, codec::required, codec::as_usize),
                                                  codec::field("truncated", &Glob::truncated, codec::omit_false));
};

// Same as Glob, plus an optional path key that the table places second, between pattern and
// matches.
struct Grep {
  std::string pattern;
  std::optional<std::string> path;
  std::uint64_t matches = 0;
  bool truncated = false;
  friend bool operator==(const Grep&, const Grep&) = default;
  static constexpr std::string_view kTag = "grep";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::Grep";
  static constexpr auto kFields = std::make_tuple(codec::field("pattern", &Grep::pattern, codec::required),
                                                  codec::field("path", &Grep::path, codec::optional),
                                                  codec::field("matches", &Grep::matches, codec::required, codec::as_usize),
                                                  codec::field("truncated", &Grep::truncated, codec::omit_false));
};

// lines_added is 32-bit, the width that line_count in read.h returns, and is marked always.
// bytes_written is 64-bit with no as_usize marker, unlike the counts in FileRead. snapshot_step is
// a required string.
struct FileCreated {
  std::string path;
  std::uint64_t bytes_written = 0;
  std::string snapshot_step;
  std::uint32_t lines_added = 0;
  std::optional<std::string> rationale;
  friend bool operator==(const FileCreated&, const FileCreated&) = default;
  static constexpr std::string_view kTag = "file_created";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::FileCreated";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &FileCreated::path, codec::required),
                                                  codec::field("bytes_written", &FileCreated::bytes_written, codec::required),
                                                  codec::field("snapshot_step", &FileCreated::snapshot_step, codec::required),
                                                  codec::field("lines_added", &FileCreated::lines_added, codec::always),
                                                  codec::field("rationale", &FileCreated::rationale, codec::optional));
};

// lines_added and lines_removed are both marked always, and both byte counts are required 64-bit
// values without as_usize.
struct FileEdited {
  std::string path;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::string snapshot_step;
  std::uint32_t lines_added = 0;
  std::uint32_t lines_removed = 0;
  std::optional<std::string> rationale;
  friend bool operator==(const FileEdited&, const FileEdited&) = default;
  static constexpr std::string_view kTag = "file_edited";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::FileEdited";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &FileEdited::path, codec::required),
                                                  codec::field("bytes_before", &FileEdited::bytes_before, codec::required),
                                                  codec::field("bytes_after", &FileEdited::bytes_after, codec::required),
                                                  codec::field("snapshot_step", &FileEdited::snapshot_step, codec::required),
                                                  codec::field("lines_added", &FileEdited::lines_added, codec::always),
                                                  codec::field("lines_removed", &FileEdited::lines_removed, codec::always),
                                                  codec::field("rationale", &FileEdited::rationale, codec::optional));
};

// The removal counterpart of FileCreated, with bytes_removed and lines_removed in place of the
// added counts.
struct FileDeleted {
  std::string path;
  std::uint64_t bytes_removed = 0;
  std::string snapshot_step;
  std::uint32_t lines_removed = 0;
  std::optional<std::string> rationale;
  friend bool operator==(const FileDeleted&, const FileDeleted&) = default;
  static constexpr std::string_view kTag = "file_deleted";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::FileDeleted";
  static constexpr auto kFields = std::make_tuple(codec::field("path", &FileDeleted::path, codec::required),
                                                  codec::field("bytes_removed", &FileDeleted::bytes_removed, codec::required),
                                                  codec::field("snapshot_step", &FileDeleted::snapshot_step, codec::required),
                                                  codec::field("lines_removed", &FileDeleted::lines_removed, codec::always),
                                                  codec::field("rationale", &FileDeleted::rationale, codec::optional));
};

// As in AutonomyChanged, from_ and to_ are written under "from" and "to". The entry carries two
// required snapshot steps, snapshot_step and dest_snapshot_step, and a single byte count.
struct FileMoved {
  std::string from_;
  std::string to_;
  std::uint64_t bytes = 0;
  std::string snapshot_step;
  std::string dest_snapshot_step;
  std::optional<std::string> rationale;
  friend bool operator==(const FileMoved&, const FileMoved&) = default;
  static constexpr std::string_view kTag = "file_moved";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::FileMoved";
  static constexpr auto kFields = std::make_tuple(codec::field("from", &FileMoved::from_, codec::required),
                                                  codec::field("to", &FileMoved::to_, codec::required),
                                                  codec::field("bytes", &FileMoved::bytes, codec::required),
                                                  codec::field("snapshot_step", &FileMoved::snapshot_step, codec::required),
                                                  codec::field("dest_snapshot_step", &FileMoved::dest_snapshot_step, codec::required),
                                                  codec::field("rationale", &FileMoved::rationale, codec::optional));
};

// step_count is 64-bit with as_usize, while version is 32-bit without it. replaced_previous
// defaults to false and is marked omit_false.
struct PlanCreated {
  std::string goal;
  std::uint64_t step_count = 0;
  std::uint32_t version = 0;
  bool replaced_previous = false;
  friend bool operator==(const PlanCreated&, const PlanCreated&) = default;
  static constexpr std::string_view kTag = "plan_created";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PlanCreated";
  static constexpr auto kFields = std::make_tuple(codec::field("goal", &PlanCreated::goal, codec::required),
                                                  codec::field("step_count", &PlanCreated::step_count, codec::required, codec::as_usize),
                                                  codec::field("version", &PlanCreated::version, codec::required),
                                                  codec::field("replaced_previous", &PlanCreated::replaced_previous, codec::omit_false));
};

// The "from" and "to" keys come from from_ and to_. result and reason are optional, and refs is a
// string vector marked omit_empty that the table places between result and reason.
struct PlanUpdated {
  std::string step_id;
  std::string from_;
  std::string to_;
  std::optional<std::string> result;
  std::vector<std::string> refs;
  std::optional<std::string> reason;
  friend bool operator==(const PlanUpdated&, const PlanUpdated&) = default;
  static constexpr std::string_view kTag = "plan_updated";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PlanUpdated";
  static constexpr auto kFields = std::make_tuple(codec::field("step_id", &PlanUpdated::step_id, codec::required),
                                                  codec::field("from", &PlanUpdated::from_, codec::required),
                                                  codec::field("to", &PlanUpdated::to_, codec::required),
                                                  codec::field("result", &PlanUpdated::result, codec::optional),
                                                  codec::field("refs", &PlanUpdated::refs, codec::omit_empty),
                                                  codec::field("reason", &PlanUpdated::reason, codec::optional));
};

// A single required summary string.
struct PlanFinished {
  std::string summary;
  friend bool operator==(const PlanFinished&, const PlanFinished&) = default;
  static constexpr std::string_view kTag = "plan_finished";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::PlanFinished";
  static constexpr auto kFields = std::make_tuple(codec::field("summary", &PlanFinished::summary, codec::required));
};

// id and item are required strings; source is optional and written last.
struct BacklogAdded {
  std::string id;
  std::string item;
  std::optional<std::string> source;
  friend bool operator==(const BacklogAdded&, const BacklogAdded&) = default;
  static constexpr std::string_view kTag = "backlog_added";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::BacklogAdded";
  static constexpr auto kFields = std::make_tuple(codec::field("id", &BacklogAdded::id, codec::required),
                                                  codec::field("item", &BacklogAdded::item, codec::required),
                                                  codec::field("source", &BacklogAdded::source, codec::optional));
};

struct BacklogDropped {
  std::string id;
  std::string reason;
  friend bool operator==(const BacklogDropped&, const BacklogDropped&) = default;
  static constexpr std::string_view kTag = "backlog_dropped";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::BacklogDropped";
  static constexpr auto kFields = std::make_tuple(codec::field("id", &BacklogDropped::id, codec::required),
                                                  codec::field("reason", &BacklogDropped::reason, codec::required));
};

// open and dropped are 64-bit counts, both required and marked as_usize.
struct BacklogRead {
  std::uint64_t open = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const BacklogRead&, const BacklogRead&) = default;
  static constexpr std::string_view kTag = "backlog_read";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::BacklogRead";
  static constexpr auto kFields = std::make_tuple(codec::field("open", &BacklogRead::open, codec::required, codec::as_usize),
                                                  codec::field("dropped", &BacklogRead::dropped, codec::required, codec::as_usize));
};

// Inside this struct an unqualified kind names the member, not the enclosing namespace, because
// class scope is searched first; the table's &GitCommit::kind is unambiguous. kind defaults to
// CommitKind::Sync, and outcome is a GitCommitOutcome from entry_records.h.
struct GitCommit {
  CommitKind kind = CommitKind::Sync;
  std::string step_id;
  GitCommitOutcome outcome;
  friend bool operator==(const GitCommit&, const GitCommit&) = default;
  static constexpr std::string_view kTag = "git_commit";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::GitCommit";
  static constexpr auto kFields = std::make_tuple(codec::field("kind", &GitCommit::kind, codec::required),
                                                  codec::field("step_id", &GitCommit::step_id, codec::required),
                                                  codec::field("outcome", &GitCommit::outcome, codec::required));
};

// Shares kind and step_id with GitCommit but holds a reason string and details instead of an
// outcome. details is the only key marked omit_empty.
struct GitCommitFailed {
  CommitKind kind = CommitKind::Sync;
  std::string step_id;
  std::string reason;
  std::string details;
  friend bool operator==(const GitCommitFailed&, const GitCommitFailed&) = default;
  static constexpr std::string_view kTag = "git_commit_failed";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::GitCommitFailed";
  static constexpr auto kFields = std::make_tuple(codec::field("kind", &GitCommitFailed::kind, codec::required),
                                                  codec::field("step_id", &GitCommitFailed::step_id, codec::required),
                                                  codec::field("reason", &GitCommitFailed::reason, codec::required),
                                                  codec::field("details", &GitCommitFailed::details, codec::omit_empty));
};

// Two required 32-bit counters; TurnBudgetExhausted uses the same width for its totals.
struct TurnBudgetReset {
  std::uint32_t iterations_used = 0;
  std::uint32_t resets_remaining = 0;
  friend bool operator==(const TurnBudgetReset&, const TurnBudgetReset&) = default;
  static constexpr std::string_view kTag = "turn_budget_reset";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::TurnBudgetReset";
  static constexpr auto kFields = std::make_tuple(codec::field("iterations_used", &TurnBudgetReset::iterations_used, codec::required),
                                                  codec::field("resets_remaining", &TurnBudgetReset::resets_remaining, codec::required));
};

// The last alternative, at index 37, which is kEntryKindCount minus one.
struct TurnBudgetExhausted {
  std::uint32_t total_iterations = 0;
  std::uint32_t resets_used = 0;
  friend bool operator==(const TurnBudgetExhausted&, const TurnBudgetExhausted&) = default;
  static constexpr std::string_view kTag = "turn_budget_exhausted";
  static constexpr std::string_view kTypeName = "struct variant EntryKind::TurnBudgetExhausted";
  static constexpr auto kFields = std::make_tuple(codec::field("total_iterations", &TurnBudgetExhausted::total_iterations, codec::required),
                                                  codec::field("resets_used", &TurnBudgetExhausted::resets_used, codec::required));
};
}  // namespace kind

// Deriving from the variant, rather than aliasing it, lets EntryKind carry type_name and serialize
// as members. Base must name the same type list in the same order, because using Base::Base and
// using Base::operator= compile only for a direct base. Each kind's position in this list is its
// index, so FileRead, the 22nd, is index 21. Adding a kind anywhere but the end shifts every later
// index.
struct EntryKind : std::variant<kind::UserIntent, kind::PlanProposed, kind::PlanApproved, kind::AgentText, kind::AgentReasoning, kind::CellStarted, kind::CellExec, kind::CellAborted, kind::ScriptStarted, kind::ScriptExec, kind::ScriptAborted, kind::FileAuthored, kind::SkillLoaded, kind::Approval, kind::DoomLoop, kind::ToolCall, kind::Error, kind::AgentTurn, kind::PermissionRequest, kind::PermissionDecision, kind::AutonomyChanged, kind::FileRead, kind::Glob, kind::Grep, kind::FileCreated, kind::FileEdited, kind::FileDeleted, kind::FileMoved, kind::PlanCreated, kind::PlanUpdated, kind::PlanFinished, kind::BacklogAdded, kind::BacklogDropped, kind::BacklogRead, kind::GitCommit, kind::GitCommitFailed, kind::TurnBudgetReset, kind::TurnBudgetExhausted> {
  using Base = std::variant<kind::UserIntent, kind::PlanProposed, kind::PlanApproved, kind::AgentText, kind::AgentReasoning, kind::CellStarted, kind::CellExec, kind::CellAborted, kind::ScriptStarted, kind::ScriptExec, kind::ScriptAborted, kind::FileAuthored, kind::SkillLoaded, kind::Approval, kind::DoomLoop, kind::ToolCall, kind::Error, kind::AgentTurn, kind::PermissionRequest, kind::PermissionDecision, kind::AutonomyChanged, kind::FileRead, kind::Glob, kind::Grep, kind::FileCreated, kind::FileEdited, kind::FileDeleted, kind::FileMoved, kind::PlanCreated, kind::PlanUpdated, kind::PlanFinished, kind::BacklogAdded, kind::BacklogDropped, kind::BacklogRead, kind::GitCommit, kind::GitCommitFailed, kind::TurnBudgetReset, kind::TurnBudgetExhausted>;
  using Base::Base;
  using Base::operator=;

  // The kind's tag, e.g. "user_intent".
  std::string_view type_name() const;
  // Appends the kind's compact JSON object to `out`.
  void serialize(std::string& out) const;
};

// Taken from Base because std::variant_size is specialized for std::variant itself, not for
// classes derived from it. With the list above the value is 38.
inline constexpr std::size_t kEntryKindCount = std::variant_size_v<EntryKind::Base>;

// id and ts are plain strings that make fills in. The struct itself checks neither format.
struct Entry {
  std::string id;
  std::string ts;
  EntryKind kind;

  // A new entry for `kind` with a fresh ULID and the current UTC time; fails
  // only when the time cannot be formatted ("format entry timestamp").
  static Result<Entry> make(EntryKind kind);

  // Compares id and ts as well as kind, so the same kind recorded twice yields two unequal
  // entries.
  friend bool operator==(const Entry&, const Entry&) = default;
  // Entry has a kTypeName and kFields but no kTag. It is a plain object whose kind key, written
  // third after id and ts, holds the tagged EntryKind object.
  static constexpr std::string_view kTypeName = "struct Entry";
  static constexpr auto kFields = std::make_tuple(codec::field("id", &Entry::id, codec::required),
                                                  codec::field("ts", &Entry::ts, codec::required),
                                                  codec::field("kind", &Entry::kind, codec::required));
};

// Compact encoding of a whole entry (no line feed).
std::string encode_entry(const Entry& e);
// Decodes one journal line: positions in messages, tags as text only.
std::expected<Entry, json::DecodeError> decode_entry_text(std::string_view line);
// Decodes an entry or a kind from buffered content (client protocol).
std::expected<Entry, json::DecodeError> decode_entry_value(const json::Value& v);
// Decodes a bare kind, the object that carries the "type" key, rather than a whole entry with id
// and ts.
std::expected<EntryKind, json::DecodeError> decode_kind_value(const json::Value& v);

}  // namespace moxel::fs

namespace moxel::codec {
// An explicit specialization must be declared before any use that would implicitly instantiate
// TaggedTraits<fs::EntryKind>, so it belongs in this header next to the type. kTagKey sets the key
// that holds each kind's kTag, and changing it changes the tag key in every encoded entry.
template <>
struct TaggedTraits<fs::EntryKind> {
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::string_view kTypeName = "internally tagged enum EntryKind";
};
}  // namespace moxel::codec
