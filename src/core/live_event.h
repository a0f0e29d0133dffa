/*
 * Declares the fifteen live-event records, each a plain struct with a defaulted equality, a wire
 * tag, a type name for decode messages and a compile-time tuple of codec fields that binds JSON
 * keys to members. Each tuple lists every member of its struct once, under a key spelled exactly
 * as the member is. Every field is marked required, except the std::optional ones (optional), the
 * plan flag (omit_false) and the warnings lists (omit_empty). A record's place in `LiveEvent`
 * fixes its number: `CellStdout` is live event 0 and so client event 6, and
 * `AgentTurnBudgetExhausted`, the last, is 14 and so client event 20.
 */
#pragma once
// Live events: what the session streams to every client besides its journal.
//
// Output chunks, model tokens, debugging copies of model calls, permission
// prompts, plan and backlog updates, autonomy changes, the provider status
// and turn-budget notices are published with the session's `emit_live` and
// are never journalled. Each connection forwards live event number j as the
// client-protocol event number 6 + j with the same name and fields, so these
// records are also the alternatives of `transport::proto::Event`: their tags,
// field tables and the type names used in decode messages ("struct variant
// Event::CellStdout") are the event's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/types.h"
#include "fs/entry_records.h"
#include "plans/types.h"
#include "util/codec.h"

namespace moxel::core {

namespace live {

// Output chunks come as four records with the same two strings, keyed by `cell_id` or `script_id`;
// only the tag, type name and id key tell them apart.
struct CellStdout {
  std::string cell_id;
  std::string chunk;
  // The defaulted equality compares members in declaration order, so two events are equal only
  // when every field is.
  friend bool operator==(const CellStdout&, const CellStdout&) = default;
  // The tag is the name clients see for this event, and it is shared with the client-protocol
  // event, since the two are one alternative.
  static constexpr std::string_view kTag = "cell_stdout";
  // Shown as written in decode error messages; it names the protocol's Event variant, not this
  // namespace's struct.
  static constexpr std::string_view kTypeName = "struct variant Event::CellStdout";
  // Both keys are required, and each key matches its member's name.
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellStdout::cell_id, codec::required),
                                                  codec::field("chunk", &CellStdout::chunk, codec::required));
};

struct CellStderr {
  std::string cell_id;
  std::string chunk;
  friend bool operator==(const CellStderr&, const CellStderr&) = default;
  static constexpr std::string_view kTag = "cell_stderr";
  static constexpr std::string_view kTypeName = "struct variant Event::CellStderr";
  static constexpr auto kFields = std::make_tuple(codec::field("cell_id", &CellStderr::cell_id, codec::required),
                                                  codec::field("chunk", &CellStderr::chunk, codec::required));
};

struct ScriptStdout {
  std::string script_id;
  std::string chunk;
  friend bool operator==(const ScriptStdout&, const ScriptStdout&) = default;
  static constexpr std::string_view kTag = "script_stdout";
  static constexpr std::string_view kTypeName = "struct variant Event::ScriptStdout";
  static constexpr auto kFields = std::make_tuple(codec::field("script_id", &ScriptStdout::script_id, codec::required),
                                                  codec::field("chunk", &ScriptStdout::chunk, codec::required));
};

struct ScriptStderr {
  std::string script_id;
  std::string chunk;
  friend bool operator==(const ScriptStderr&, const ScriptStderr&) = default;
  static constexpr std::string_view kTag = "script_stderr";
  static constexpr std::string_view kTypeName = "struct variant Event::ScriptStderr";
  static constexpr auto kFields = std::make_tuple(codec::field("script_id", &ScriptStderr::script_id, codec::required),
                                                  codec::field("chunk", &ScriptStderr::chunk, codec::required));
};

struct AgentToken {
  std::string delta;
  friend bool operator==(const AgentToken&, const AgentToken&) = default;
  static constexpr std::string_view kTag = "agent_token";
  static constexpr std::string_view kTypeName = "struct variant Event::AgentToken";
  static constexpr auto kFields = std::make_tuple(codec::field("delta", &AgentToken::delta, codec::required));
};

// A debugging copy of one attempt of a model call, as sent.
struct AgentProviderRequest {
  // The request carries the same `turn` and `attempt` fields as AgentProviderResponse, so the two
  // can be matched by that pair; both default to 0.
  std::uint32_t turn = 0;
  std::uint32_t attempt = 0;
  std::string model;
  std::string system;
  // `messages` and `tools` are kept as raw JSON, so this record does not check their shape and
  // carries whatever was put in.
  nlohmann::json messages;
  nlohmann::json tools;
  friend bool operator==(const AgentProviderRequest&, const AgentProviderRequest&) = default;
  static constexpr std::string_view kTag = "agent_provider_request";
  static constexpr std::string_view kTypeName = "struct variant Event::AgentProviderRequest";
  // Every field of the request is required, unlike the response, whose last four fields may be
  // absent.
  static constexpr auto kFields =
      std::make_tuple(codec::field("turn", &AgentProviderRequest::turn, codec::required),
                      codec::field("attempt", &AgentProviderRequest::attempt, codec::required),
                      codec::field("model", &AgentProviderRequest::model, codec::required),
                      codec::field("system", &AgentProviderRequest::system, codec::required),
                      codec::field("messages", &AgentProviderRequest::messages, codec::required),
                      codec::field("tools", &AgentProviderRequest::tools, codec::required));
};

// A debugging copy of one attempt of a model call, as answered.
struct AgentProviderResponse {
  std::uint32_t turn = 0;
  std::uint32_t attempt = 0;
  // The only 64-bit field among the records; it counts milliseconds.
  std::uint64_t duration_ms = 0;
  std::string text;
  nlohmann::json tool_uses;
  // Token counts, stop reason and error are std::optional and marked optional, so a response may
  // leave any of them out.
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  friend bool operator==(const AgentProviderResponse&, const AgentProviderResponse&) = default;
  static constexpr std::string_view kTag = "agent_provider_response";
  static constexpr std::string_view kTypeName = "struct variant Event::AgentProviderResponse";
  static constexpr auto kFields =
      std::make_tuple(codec::field("turn", &AgentProviderResponse::turn, codec::required),
                      codec::field("attempt", &AgentProviderResponse::attempt, codec::required),
                      codec::field("duration_ms", &AgentProviderResponse::duration_ms, codec::required),
                      codec::field("text", &AgentProviderResponse::text, codec::required),
                      codec::field("tool_uses", &AgentProviderResponse::tool_uses, codec::required),
                      codec::field("input_tokens", &AgentProviderResponse::input_tokens, codec::optional),
                      codec::field("output_tokens", &AgentProviderResponse::output_tokens, codec::optional),
                      codec::field("stop_reason", &AgentProviderResponse::stop_reason, codec::optional),
                      codec::field("error", &AgentProviderResponse::error, codec::optional));
};

// An open permission question; `plan` marks a plan approval, whose plan text
// travels in `plan_markdown`.
struct PermissionPending {
  // `request_id` keys the question in OpenQuestions and is the id PermissionResolved carries for
  // the same question.
  std::string request_id;
  std::string tool;
  std::string scope;
  std::optional<std::string> rationale;
  // `plan` is the only field marked omit_false; it defaults to false, the value for a question
  // that is not a plan approval.
  bool plan = false;
  // OpenQuestions::list replaces this with the held text whenever a plan is held under the same
  // request id, so a later subscriber sees the text as edited.
  std::optional<std::string> plan_markdown;
  friend bool operator==(const PermissionPending&, const PermissionPending&) = default;
  static constexpr std::string_view kTag = "permission_pending";
  static constexpr std::string_view kTypeName = "struct variant Event::PermissionPending";
  static constexpr auto kFields =
      std::make_tuple(codec::field("request_id", &PermissionPending::request_id, codec::required),
                      codec::field("tool", &PermissionPending::tool, codec::required),
                      codec::field("scope", &PermissionPending::scope, codec::required),
                      codec::field("rationale", &PermissionPending::rationale, codec::optional),
                      codec::field("plan", &PermissionPending::plan, codec::omit_false),
                      codec::field("plan_markdown", &PermissionPending::plan_markdown, codec::optional));
};

struct PermissionResolved {
  std::string request_id;
  // A default-constructed record carries AllowOnce until `decision` is set.
  fs::PermissionChoice decision = fs::PermissionChoice::AllowOnce;
  friend bool operator==(const PermissionResolved&, const PermissionResolved&) = default;
  static constexpr std::string_view kTag = "permission_resolved";
  static constexpr std::string_view kTypeName = "struct variant Event::PermissionResolved";
  static constexpr auto kFields =
      std::make_tuple(codec::field("request_id", &PermissionResolved::request_id, codec::required),
                      codec::field("decision", &PermissionResolved::decision, codec::required));
};

struct AutonomyChanged {
  // Kept as a string, so the type itself accepts any text here.
  std::string level;  // "L2" or "L3"
  friend bool operator==(const AutonomyChanged&, const AutonomyChanged&) = default;
  static constexpr std::string_view kTag = "autonomy_changed";
  static constexpr std::string_view kTypeName = "struct variant Event::AutonomyChanged";
  static constexpr auto kFields = std::make_tuple(codec::field("level", &AutonomyChanged::level, codec::required));
};

struct PlanUpdated {
  plans::Plan plan;
  // The warnings list is marked omit_empty, a rule shared only with BacklogUpdated's warnings.
  std::vector<plans::PlanWarning> warnings;
  friend bool operator==(const PlanUpdated&, const PlanUpdated&) = default;
  static constexpr std::string_view kTag = "plan_updated";
  static constexpr std::string_view kTypeName = "struct variant Event::PlanUpdated";
  static constexpr auto kFields = std::make_tuple(codec::field("plan", &PlanUpdated::plan, codec::required),
                                                  codec::field("warnings", &PlanUpdated::warnings, codec::omit_empty));
};

// Same layout as PlanUpdated, over the backlog types instead of the plan ones.
struct BacklogUpdated {
  backlog::Backlog backlog;
  std::vector<backlog::BacklogWarning> warnings;
  friend bool operator==(const BacklogUpdated&, const BacklogUpdated&) = default;
  static constexpr std::string_view kTag = "backlog_updated";
  static constexpr std::string_view kTypeName = "struct variant Event::BacklogUpdated";
  static constexpr auto kFields =
      std::make_tuple(codec::field("backlog", &BacklogUpdated::backlog, codec::required),
                      codec::field("warnings", &BacklogUpdated::warnings, codec::omit_empty));
};

struct AgentProviderStatus {
  // Both flags default to false, so a default-built status is neither configured nor ok; `model`
  // is required even then.
  bool configured = false;
  bool ok = false;
  std::string model;
  std::optional<std::string> error;
  friend bool operator==(const AgentProviderStatus&, const AgentProviderStatus&) = default;
  static constexpr std::string_view kTag = "agent_provider_status";
  static constexpr std::string_view kTypeName = "struct variant Event::AgentProviderStatus";
  static constexpr auto kFields =
      std::make_tuple(codec::field("configured", &AgentProviderStatus::configured, codec::required),
                      codec::field("ok", &AgentProviderStatus::ok, codec::required),
                      codec::field("model", &AgentProviderStatus::model, codec::required),
                      codec::field("error", &AgentProviderStatus::error, codec::optional));
};

// The budget records hold two 32-bit counts each and both counts are required, with no optional
// fields.
struct AgentTurnBudgetReset {
  std::uint32_t iterations_used = 0;
  std::uint32_t resets_remaining = 0;
  friend bool operator==(const AgentTurnBudgetReset&, const AgentTurnBudgetReset&) = default;
  static constexpr std::string_view kTag = "agent_turn_budget_reset";
  static constexpr std::string_view kTypeName = "struct variant Event::AgentTurnBudgetReset";
  static constexpr auto kFields =
      std::make_tuple(codec::field("iterations_used", &AgentTurnBudgetReset::iterations_used, codec::required),
                      codec::field("resets_remaining", &AgentTurnBudgetReset::resets_remaining, codec::required));
};

struct AgentTurnBudgetExhausted {
  std::uint32_t total_iterations = 0;
  std::uint32_t resets_used = 0;
  friend bool operator==(const AgentTurnBudgetExhausted&, const AgentTurnBudgetExhausted&) = default;
  static constexpr std::string_view kTag = "agent_turn_budget_exhausted";
  static constexpr std::string_view kTypeName = "struct variant Event::AgentTurnBudgetExhausted";
  static constexpr auto kFields =
      std::make_tuple(codec::field("total_iterations", &AgentTurnBudgetExhausted::total_iterations, codec::required),
                      codec::field("resets_used", &AgentTurnBudgetExhausted::resets_used, codec::required));
};

}  // namespace live

// In this order: live event number j is client event number 6 + j.
using LiveEvent = std::variant<live::CellStdout, live::CellStderr, live::ScriptStdout, live::ScriptStderr,
                               live::AgentToken, live::AgentProviderRequest, live::AgentProviderResponse,
                               live::PermissionPending, live::PermissionResolved, live::AutonomyChanged,
                               live::PlanUpdated, live::BacklogUpdated, live::AgentProviderStatus,
                               live::AgentTurnBudgetReset, live::AgentTurnBudgetExhausted>;

}  // namespace moxel::core
