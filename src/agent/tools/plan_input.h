/*
 * Declares the plan tool's input records for the codec. Each kFields entry ties a JSON key to a
 * member and says whether it must be present. EnumTraits gives PlanOp its JSON texts by position,
 * and kDenyUnknownFields makes a PlanInput with any extra key fail to decode.
 */
#pragma once
// The plan tool's input: one flat record for its three operations (create,
// update, finish); each operation reads its own fields and the dispatcher
// checks that they are there. Unknown keys are refused.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/codec.h"

namespace moxel::agent::plan_tool {

// The enumerators' order matches kTexts in EnumTraits below: Create is "create", Update is
// "update" and Finish is "finish".
enum class PlanOp { Create, Update, Finish };

// One proposed step as the model sends it. The create turns a missing risks into an empty string.
struct StepInput {
  std::string id;
  std::string question;
  std::string method;
  std::optional<std::string> risks;

  static nlohmann::json json_schema();
  static constexpr std::string_view kTypeName = "struct StepInput";
  static constexpr auto kFields = std::make_tuple(codec::field("id", &StepInput::id, codec::required),
                                                  codec::field("question", &StepInput::question, codec::required),
                                                  codec::field("method", &StepInput::method, codec::required),
                                                  codec::field("risks", &StepInput::risks, codec::optional));
};

// Only op is required. Every other member is optional, so one record serves all three operations,
// and the dispatcher checks each operation's fields after decoding.
struct PlanInput {
  PlanOp op = PlanOp::Create;
  std::optional<std::string> goal;
  std::optional<std::vector<StepInput>> steps;
  std::optional<std::vector<std::string>> from_backlog;
  std::optional<std::string> step_id;
  std::optional<std::string> status;
  std::optional<std::string> result;
  std::optional<std::vector<std::string>> refs;
  std::optional<std::string> reason;
  std::optional<std::string> summary;

  static nlohmann::json json_schema();
  static constexpr bool kDenyUnknownFields = true;
  static constexpr std::string_view kTypeName = "struct PlanInput";
  static constexpr auto kFields = std::make_tuple(codec::field("op", &PlanInput::op, codec::required),
                                                  codec::field("goal", &PlanInput::goal, codec::optional),
                                                  codec::field("steps", &PlanInput::steps, codec::optional),
                                                  codec::field("from_backlog", &PlanInput::from_backlog, codec::optional),
                                                  codec::field("step_id", &PlanInput::step_id, codec::optional),
                                                  codec::field("status", &PlanInput::status, codec::optional),
                                                  codec::field("result", &PlanInput::result, codec::optional),
                                                  codec::field("refs", &PlanInput::refs, codec::optional),
                                                  codec::field("reason", &PlanInput::reason, codec::optional),
                                                  codec::field("summary", &PlanInput::summary, codec::optional));
};

}  // namespace moxel::agent::plan_tool

namespace moxel::codec {
// The texts are listed in the enumerators' order.
template <>
struct EnumTraits<agent::plan_tool::PlanOp> {
  // A new PlanOp needs its text added here at the same position, with the array size raised to
  // match.
  static constexpr std::array<std::string_view, 3> kTexts{"create", "update", "finish"};
};
}  // namespace moxel::codec
