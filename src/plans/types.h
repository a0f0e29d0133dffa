#pragma once
// The plan document: a goal and an ordered list of steps, each a question the
// agent answers by a method. This is the one in-memory form of the plan:
// plan.md is written from it (plans/render.h), read back into it leniently
// (plans/parse.h), kept by the document store, and carried to clients as JSON
// through the field tables below. All texts are UTF-8 and the empty text
// means "not set"; JSON leaves most empty texts out.

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "util/codec.h"

namespace moxel::plans {

enum class StepStatus : std::uint8_t { Planned, Approved, InProgress, Done, Abandoned };

}  // namespace moxel::plans

namespace moxel::codec {
template <>
struct EnumTraits<plans::StepStatus> {
  static constexpr std::array<std::string_view, 5> kTexts{"planned", "approved", "in_progress", "done", "abandoned"};
};
}  // namespace moxel::codec

namespace moxel::plans {

// The fixed name used in plan.md and in JSON ("in_progress", ...).
std::string_view step_status_name(StepStatus status);

// Reads a status word as a person or the model writes it: trimmed, ASCII
// case ignored, and "in-progress" accepted beside "in_progress". Gives no
// status for anything else, the empty text included.
std::optional<StepStatus> step_status_from_lenient(std::string_view text);

struct PlanStep {
  std::string id;  // meant to be unique within a plan; not enforced here
  StepStatus status = StepStatus::Planned;
  std::string question;
  std::string method;
  std::string risks;
  std::string result;
  std::vector<std::string> refs;  // journal entry ids named by the agent; any text accepted
  std::string reason;             // why the step was abandoned
  std::string commit_sha;         // commit made when the step was done
  std::string sync_commit_sha;    // commit made just before the step started

  bool operator==(const PlanStep&) const = default;

  static constexpr std::string_view kTypeName = "struct PlanStep";
  static constexpr auto kFields = std::make_tuple(
      codec::field("id", &PlanStep::id, codec::required), codec::field("status", &PlanStep::status, codec::required),
      codec::field("question", &PlanStep::question, codec::required),
      codec::field("method", &PlanStep::method, codec::required),
      codec::field("risks", &PlanStep::risks, codec::required),
      codec::field("result", &PlanStep::result, codec::omit_empty),
      codec::field("refs", &PlanStep::refs, codec::omit_empty),
      codec::field("reason", &PlanStep::reason, codec::omit_empty),
      codec::field("commit_sha", &PlanStep::commit_sha, codec::omit_empty),
      codec::field("sync_commit_sha", &PlanStep::sync_commit_sha, codec::omit_empty));
};

// One note of the lenient parser. Scope is "header", "status", "steps" or
// "step:" followed by a step id.
struct PlanWarning {
  std::string scope;
  std::string message;

  bool operator==(const PlanWarning&) const = default;

  static constexpr std::string_view kTypeName = "struct PlanWarning";
  static constexpr auto kFields = std::make_tuple(codec::field("scope", &PlanWarning::scope, codec::required),
                                                  codec::field("message", &PlanWarning::message, codec::required));
};

struct Plan {
  std::string goal;
  std::string created_at;   // RFC 3339 time, or empty when unknown
  std::string approved_at;  // RFC 3339 time, "auto (L3)", or empty while not approved
  std::vector<PlanStep> steps;
  bool finished = false;
  std::string finish_summary;

  // The first step whose id equals `id` byte for byte, or null.
  PlanStep* step_mut(std::string_view id);
  const PlanStep* step(std::string_view id) const;

  bool operator==(const Plan&) const = default;

  static constexpr std::string_view kTypeName = "struct Plan";
  static constexpr auto kFields = std::make_tuple(
      codec::field("goal", &Plan::goal, codec::required),
      codec::field("created_at", &Plan::created_at, codec::omit_empty),
      codec::field("approved_at", &Plan::approved_at, codec::omit_empty),
      codec::field("steps", &Plan::steps, codec::required), codec::field("finished", &Plan::finished, codec::omit_false),
      codec::field("finish_summary", &Plan::finish_summary, codec::omit_empty));
};

}  // namespace moxel::plans
