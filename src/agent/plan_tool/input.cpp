/*
 * Defines the input schema and the description of the plan tool. PlanInput describes one flat
 * object whose required `op` picks create, update or finish; every other property is optional in
 * the schema. StepInput's record schema is nested as the item shape of `steps`. tool_spec packs
 * the name, the description and the schema into the spec offered to the model, and the per-op
 * rules are given only in prose, in the description and the field texts.
 */
#include "agent/plan_tool/input.h"

#include "agent/tools/schema.h"

namespace moxel::agent::plan_tool {

namespace schema = tools::schema;

namespace {

// Sent to the model as the tool description. It spells out which fields each op needs, because the
// schema itself leaves them all optional.
constexpr std::string_view kDescription = R"DESC(Manage the session plan in `plan.md`. One required field `op` (string) selects which operation to perform; the other fields are op-specific.

Ops and their required fields:
- `create` — create or replace the whole plan. Requires `goal` (string) and `steps` (array of {id, question, method, risks?}). Optional `from_backlog` (array of `B<N>` ids) folds those backlog items into the plan and auto-drops them (reason: folded into plan), so no separate `backlog.drop` call is needed. At L2 this prompts the user for approval.
- `update` — transition one step. Requires `step_id` and `status` (one of `planned` | `approved` | `in_progress` | `done` | `abandoned`). `result` is required when `status="done"`; `reason` is required when `status="abandoned"`. `refs` (array of journal entry ULIDs) is optional.
- `finish` — close the current plan with a summary the user confirms. Requires `summary`. At L2 this prompts the user for approval.

The first call before any write/multi-cell work must be `create`; the agent then works steps in order, transitioning each to `in_progress` then `done` (or `abandoned`). After `finish`, the agent should call `backlog.read` to suggest the next direction.)DESC";

}  // namespace

// id, question and method are marked required by the final true argument; risks is the only
// optional field of a step.
nlohmann::json StepInput::json_schema() {
  return schema::Object()
      .property("id",
                schema::required_text(
                    "Stable id (e.g. `01_load_data`). Lowercase, snake_case, prefixed with a zero-padded ordinal."),
                true)
      .property("question", schema::required_text("What are we trying to learn — one sentence."), true)
      .property("method", schema::required_text("Prose: which tools/cells/files this step will touch."), true)
      .property("risks", schema::optional_text("What would invalidate the result (leakage, sample size, …)."))
      .build();
}

// Only op is required and limited to its three values. status is free text here rather than an
// enum, so its allowed values appear only in the prose.
nlohmann::json PlanInput::json_schema() {
  return schema::Object()
      .property("op", schema::string_enum({"create", "update", "finish"}, "Which plan operation to perform. Required."),
                true)
      .property("goal", schema::optional_text("`create` only: one sentence describing what success looks like."))
      .property("steps", schema::optional_record_list(StepInput::json_schema(), "`create` only: ordered list of plan steps."))
      .property("from_backlog",
                schema::optional_text_list("`create` only: `B<N>` backlog ids folded into this plan. Each is "
                                           "auto-dropped (reason: folded into plan) so it doesn't drift back."))
      .property("step_id", schema::optional_text("`update`: the step id to act on."))
      .property("status", schema::optional_text("`update` only: new status (`planned` / `approved` / `in_progress` / "
                                                "`done` / `abandoned`)."))
      .property("result", schema::optional_text("`update` only: required when `status=\"done\"`. One-line headline of "
                                                "what the step produced."))
      .property("refs", schema::optional_text_list("`update` only: journal entry ULIDs that produced the result."))
      .property("reason", schema::optional_text("`update` only, when `status=\"abandoned\"`: required reason text."))
      .property("summary", schema::optional_text("`finish` only: one-line summary the agent reports."))
      .description("Flat input. Each `op` value uses a different subset of the per-op fields; the dispatcher enforces "
                   "that the right fields are present per op.")
      .build();
}

// "plan" is the name under which the model calls this tool.
ToolSpec tool_spec() { return schema::make_spec("plan", kDescription, PlanInput::json_schema()); }

}  // namespace moxel::agent::plan_tool
