#pragma once
// The client protocol: operations a client sends (`Op`) and events the
// daemon sends back (`Event`), each one compact JSON object in one WebSocket
// text frame.
//
//   {"op":"cell_run","language":"python","code":"1+1"}
//   {"event":"journal_entry","entry":{"id":"…","ts":"…","kind":{"type":…}}}
//
// Both are internally tagged: the tag ("op" or "event") is written first, the
// fields follow in table order, absent optional fields are left out. Readers
// accept the tag anywhere among the members and the array form (tag, then
// the fields in table order). A frame is read whole first: faults met while
// reading its text (syntax, top-level type, tag, trailing bytes, nesting past
// 127 levels) end with " at line L column C"; faults in the fields, found
// afterwards in the tree, carry no position. The entry inside `append` and
// `journal_entry` is read from that tree too, so its "type" may also be the
// kind's index.
//
// Events 6 to 20 are the session's live events (core/live_event.h), the same
// C++ types, so forwarding one is a move (`to_event`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "backlog/types.h"
#include "core/live_event.h"
#include "fs/entry.h"
#include "fs/entry_records.h"
#include "plans/types.h"
#include "util/codec.h"
#include "util/json.h"

namespace moxel::transport::proto {

// The answer to a plan approval: the dispatcher maps it to the permission
// choices "allow_once" and "deny".
enum class PlanAction { Approve, Deny };

// "Approve" or "Deny", for log records.
std::string_view debug_name(PlanAction action);

// The language of a cell run that names none.
constexpr std::string_view default_language() { return "python"; }

// ---- Operations (client to daemon), tagged by "op" ------------------------

namespace op {

struct Hello {
  std::optional<std::string> client;
  friend bool operator==(const Hello&, const Hello&) = default;
  static constexpr std::string_view kTag = "hello", kTypeName = "struct variant Op::Hello";
  static constexpr auto kFields = std::make_tuple(codec::field("client", &Hello::client, codec::optional));
};

// Replays the journal after entry `from` (all of it when absent), then
// streams new entries.
struct Subscribe {
  std::optional<std::string> from;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
  static constexpr std::string_view kTag = "subscribe", kTypeName = "struct variant Op::Subscribe";
  static constexpr auto kFields = std::make_tuple(codec::field("from", &Subscribe::from, codec::optional));
};

struct Append {
  fs::EntryKind entry;
  friend bool operator==(const Append&, const Append&) = default;
  static constexpr std::string_view kTag = "append", kTypeName = "struct variant Op::Append";
  static constexpr auto kFields = std::make_tuple(codec::field("entry", &Append::entry, codec::required));
};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
  static constexpr std::string_view kTag = "ping", kTypeName = "unit variant Op::Ping";
  static constexpr auto kFields = std::tuple<>{};
};

struct Status {
  friend bool operator==(const Status&, const Status&) = default;
  static constexpr std::string_view kTag = "status", kTypeName = "unit variant Op::Status";
  static constexpr auto kFields = std::tuple<>{};
};

// An absent `cell_id` is replaced by a new ULID by the dispatcher.
struct CellRun {
  std::optional<std::string> cell_id;
  std::string language{default_language()};
  std::string code;
  friend bool operator==(const CellRun&, const CellRun&) = default;
  static constexpr std::string_view kTag = "cell_run", kTypeName = "struct variant Op::CellRun";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellRun::cell_id, codec::optional),
                                                  codec::field("language", &CellRun::language, codec::always),
                                                  codec::field("code", &CellRun::code, codec::required));
};

struct CellCancel {
  std::string cell_id;
  friend bool operator==(const CellCancel&, const CellCancel&) = default;
  static constexpr std::string_view kTag = "cell_cancel", kTypeName = "struct variant Op::CellCancel";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellCancel::cell_id, codec::required));
};

struct ScriptCancel {
  std::optional<std::string> script_id;
  friend bool operator==(const ScriptCancel&, const ScriptCancel&) = default;
  static constexpr std::string_view kTag = "script_cancel", kTypeName = "struct variant Op::ScriptCancel";
  static constexpr auto kFields =
      std::make_tuple(codec::field("script_id", &ScriptCancel::script_id, codec::optional));
};

struct AgentRun {
  std::string prompt;
  friend bool operator==(const AgentRun&, const AgentRun&) = default;
  static constexpr std::string_view kTag = "agent_run", kTypeName = "struct variant Op::AgentRun";
  static constexpr auto kFields = std::make_tuple(codec::field("prompt", &AgentRun::prompt, codec::required));
};

struct AgentCancel {
  friend bool operator==(const AgentCancel&, const AgentCancel&) = default;
  static constexpr std::string_view kTag = "agent_cancel", kTypeName = "unit variant Op::AgentCancel";
  static constexpr auto kFields = std::tuple<>{};
};

struct ApprovePermission {
  std::string request_id;
  fs::PermissionChoice decision = fs::PermissionChoice::AllowOnce;
  friend bool operator==(const ApprovePermission&, const ApprovePermission&) = default;
  static constexpr std::string_view kTag = "approve_permission",
                                    kTypeName = "struct variant Op::ApprovePermission";
  static constexpr auto kFields =
      std::make_tuple(codec::field("request_id", &ApprovePermission::request_id, codec::required),
                      codec::field("decision", &ApprovePermission::decision, codec::required));
};

struct ApprovePlan {
  std::string request_id;
  PlanAction action = PlanAction::Approve;
  friend bool operator==(const ApprovePlan&, const ApprovePlan&) = default;
  static constexpr std::string_view kTag = "approve_plan", kTypeName = "struct variant Op::ApprovePlan";
  static constexpr auto kFields = std::make_tuple(codec::field("request_id", &ApprovePlan::request_id, codec::required),
                                                  codec::field("action", &ApprovePlan::action, codec::required));
};

// Replaces the plan of a pending plan approval with `content` (Markdown).
struct EditPlan {
  std::string request_id;
  std::string content;
  friend bool operator==(const EditPlan&, const EditPlan&) = default;
  static constexpr std::string_view kTag = "edit_plan", kTypeName = "struct variant Op::EditPlan";
  static constexpr auto kFields = std::make_tuple(codec::field("request_id", &EditPlan::request_id, codec::required),
                                                  codec::field("content", &EditPlan::content, codec::required));
};

// `level` is free text here; the dispatcher decides what it accepts.
struct SetAutonomy {
  std::string level;
  friend bool operator==(const SetAutonomy&, const SetAutonomy&) = default;
  static constexpr std::string_view kTag = "set_autonomy", kTypeName = "struct variant Op::SetAutonomy";
  static constexpr auto kFields = std::make_tuple(codec::field("level", &SetAutonomy::level, codec::required));
};

}  // namespace op

struct Op;
struct Event;

// Compact JSON text of one frame; cannot fail.
std::string serialize(const Op& op);
std::string serialize(const Event& event);
// Appends the event's text to `out` (for writers that reuse one buffer).
void serialize_into(std::string& out, const Event& event);
// One whole frame; the error's text() is what follows "invalid op: ".
std::expected<Op, json::DecodeError> deserialize_op(std::string_view text);
std::expected<Event, json::DecodeError> deserialize_event(std::string_view text);

struct Op : std::variant<op::Hello, op::Subscribe, op::Append, op::Ping, op::Status, op::CellRun, op::CellCancel,
                         op::ScriptCancel, op::AgentRun, op::AgentCancel, op::ApprovePermission, op::ApprovePlan,
                         op::EditPlan, op::SetAutonomy> {
  using Base = std::variant<op::Hello, op::Subscribe, op::Append, op::Ping, op::Status, op::CellRun, op::CellCancel,
                            op::ScriptCancel, op::AgentRun, op::AgentCancel, op::ApprovePermission,
                            op::ApprovePlan, op::EditPlan, op::SetAutonomy>;
  using Base::Base;
  using Base::operator=;

  // The "op" value, e.g. "cell_run".
  std::string_view name() const;
  std::string serialize() const { return proto::serialize(*this); }
  static std::expected<Op, json::DecodeError> deserialize(std::string_view text) { return deserialize_op(text); }
};

// ---- Events (daemon to client), tagged by "event" -------------------------

namespace event {

struct Welcome {
  std::string session_id;
  std::uint32_t pid = 0;
  std::string version;
  std::optional<plans::Plan> plan;
  std::vector<plans::PlanWarning> plan_warnings;
  std::optional<backlog::Backlog> backlog;
  std::vector<backlog::BacklogWarning> backlog_warnings;
  friend bool operator==(const Welcome&, const Welcome&) = default;
  static constexpr std::string_view kTag = "welcome", kTypeName = "struct variant Event::Welcome";
  static constexpr auto kFields =
      std::make_tuple(codec::field("session_id", &Welcome::session_id, codec::required),
                      codec::field("pid", &Welcome::pid, codec::required),
                      codec::field("version", &Welcome::version, codec::required),
                      codec::field("plan", &Welcome::plan, codec::optional),
                      codec::field("plan_warnings", &Welcome::plan_warnings, codec::omit_empty),
                      codec::field("backlog", &Welcome::backlog, codec::optional),
                      codec::field("backlog_warnings", &Welcome::backlog_warnings, codec::omit_empty));
};

struct JournalEntry {
  fs::Entry entry;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
  static constexpr std::string_view kTag = "journal_entry", kTypeName = "struct variant Event::JournalEntry";
  static constexpr auto kFields = std::make_tuple(codec::field("entry", &JournalEntry::entry, codec::required));
};

// Ends a subscription's replay of `replayed` entries, with what the journal
// cannot tell: the daemon's autonomy level (set at its start without an
// entry; left out while it is the default "L2") and whether an agent run is
// in flight (a replay may end inside the run of a daemon that has since
// gone; written only when true). Both are read after the replay.
struct Subscribed {
  std::optional<std::string> from;
  std::uint64_t replayed = 0;
  std::optional<std::string> autonomy;
  bool agent_running = false;
  friend bool operator==(const Subscribed&, const Subscribed&) = default;
  static constexpr std::string_view kTag = "subscribed", kTypeName = "struct variant Event::Subscribed";
  static constexpr auto kFields =
      std::make_tuple(codec::field("from", &Subscribed::from, codec::optional),
                      codec::field("replayed", &Subscribed::replayed, codec::required),
                      codec::field("autonomy", &Subscribed::autonomy, codec::optional),
                      codec::field("agent_running", &Subscribed::agent_running, codec::omit_false));
};

struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
  static constexpr std::string_view kTag = "pong", kTypeName = "unit variant Event::Pong";
  static constexpr auto kFields = std::tuple<>{};
};

struct Status {
  std::uint32_t pid = 0;
  std::string session_id;
  std::uint64_t uptime_ms = 0;
  std::uint64_t clients = 0;
  std::uint64_t entries_in_session = 0;
  friend bool operator==(const Status&, const Status&) = default;
  static constexpr std::string_view kTag = "status", kTypeName = "struct variant Event::Status";
  static constexpr auto kFields =
      std::make_tuple(codec::field("pid", &Status::pid, codec::required),
                      codec::field("session_id", &Status::session_id, codec::required),
                      codec::field("uptime_ms", &Status::uptime_ms, codec::required),
                      codec::field("clients", &Status::clients, codec::required),
                      codec::field("entries_in_session", &Status::entries_in_session, codec::required));
};

// `op` names the failed operation; absent for faults about a frame itself.
struct Error {
  std::string message;
  std::optional<std::string> op;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr std::string_view kTag = "error", kTypeName = "struct variant Event::Error";
  static constexpr auto kFields = std::make_tuple(codec::field("message", &Error::message, codec::required),
                                                  codec::field("op", &Error::op, codec::optional));
};

using CellStdout = core::live::CellStdout;
using CellStderr = core::live::CellStderr;
using ScriptStdout = core::live::ScriptStdout;
using ScriptStderr = core::live::ScriptStderr;
using AgentToken = core::live::AgentToken;
using AgentProviderRequest = core::live::AgentProviderRequest;
using AgentProviderResponse = core::live::AgentProviderResponse;
using PermissionPending = core::live::PermissionPending;
using PermissionResolved = core::live::PermissionResolved;
using AutonomyChanged = core::live::AutonomyChanged;
using PlanUpdated = core::live::PlanUpdated;
using BacklogUpdated = core::live::BacklogUpdated;
using AgentProviderStatus = core::live::AgentProviderStatus;
using AgentTurnBudgetReset = core::live::AgentTurnBudgetReset;
using AgentTurnBudgetExhausted = core::live::AgentTurnBudgetExhausted;

// A connection fell `skipped` messages behind the "journal" or "live" stream.
struct Lagged {
  std::string stream;
  std::uint64_t skipped = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
  static constexpr std::string_view kTag = "lagged", kTypeName = "struct variant Event::Lagged";
  static constexpr auto kFields = std::make_tuple(codec::field("stream", &Lagged::stream, codec::required),
                                                  codec::field("skipped", &Lagged::skipped, codec::required));
};

}  // namespace event

struct Event
    : std::variant<event::Welcome, event::JournalEntry, event::Subscribed, event::Pong, event::Status, event::Error,
                   event::CellStdout, event::CellStderr, event::ScriptStdout, event::ScriptStderr, event::AgentToken,
                   event::AgentProviderRequest, event::AgentProviderResponse, event::PermissionPending,
                   event::PermissionResolved, event::AutonomyChanged, event::PlanUpdated, event::BacklogUpdated,
                   event::AgentProviderStatus, event::AgentTurnBudgetReset, event::AgentTurnBudgetExhausted,
                   event::Lagged> {
  using Base =
      std::variant<event::Welcome, event::JournalEntry, event::Subscribed, event::Pong, event::Status, event::Error,
                   event::CellStdout, event::CellStderr, event::ScriptStdout, event::ScriptStderr, event::AgentToken,
                   event::AgentProviderRequest, event::AgentProviderResponse, event::PermissionPending,
                   event::PermissionResolved, event::AutonomyChanged, event::PlanUpdated, event::BacklogUpdated,
                   event::AgentProviderStatus, event::AgentTurnBudgetReset, event::AgentTurnBudgetExhausted,
                   event::Lagged>;
  using Base::Base;
  using Base::operator=;

  // The "event" value, e.g. "journal_entry".
  std::string_view name() const;
  std::string serialize() const { return proto::serialize(*this); }
  static std::expected<Event, json::DecodeError> deserialize(std::string_view text) {
    return deserialize_event(text);
  }
};

// Where the live events start among the events.
inline constexpr std::size_t kFirstLiveEvent = 6;

// Live event number j as event number 6 + j, its fields moved.
Event to_event(core::LiveEvent live);

}  // namespace moxel::transport::proto

namespace moxel::codec {
template <>
struct EnumTraits<transport::proto::PlanAction> {
  static constexpr std::array<std::string_view, 2> kTexts{"approve", "deny"};
};
template <>
struct TaggedTraits<transport::proto::Op> {
  static constexpr std::string_view kTagKey = "op", kTypeName = "internally tagged enum Op";
};
template <>
struct TaggedTraits<transport::proto::Event> {
  static constexpr std::string_view kTagKey = "event", kTypeName = "internally tagged enum Event";
};
}  // namespace moxel::codec
