/*
 * Builds the JSON schemas the model is given for the plan tool. There is one schema for a step and
 * one for the flat PlanInput, whose steps property nests the step schema. The descriptions tell
 * the model which op reads which field. Only op, and the three step fields, are marked required.
 */
#include "agent/tools/plan_input.h"

#include "agent/tools/schema.h"

namespace moxel::agent::plan_tool {

namespace schema = tools::schema;

// The trailing true marks id, question and method as required, matching their codec::required
// fields; risks may be left out.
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

// op is an enum of the same three texts as EnumTraits<PlanOp>. status is plain text here, with its
// accepted values named only in its description.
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

}  // namespace moxel::agent::plan_tool
