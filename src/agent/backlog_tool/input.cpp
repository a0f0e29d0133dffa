/*
 * Builds the backlog tool's spec for the agent: a usage description plus a JSON input schema,
 * joined by make_spec under the name "backlog". Only `op` is marked required, so what each op
 * needs is carried in the property descriptions and is not enforced by the schema itself.
 */
#include "agent/backlog_tool/input.h"

#include "agent/tools/schema.h"

namespace moxel::agent::backlog_tool {

namespace schema = tools::schema;

namespace {

// Shown to the model as the tool description. It states the per-op requirements and when to call
// each op, so it has to stay in step with the schema built below.
constexpr std::string_view kDescription = R"DESC(Workspace-wide backlog of ideas you may want to act on later. Lives in <workspace>/backlog.md and survives across sessions.

Ops:
- `add` — append a new item. Requires `item`; `source` (free-form) is optional. Returns the assigned `B<N>` id.
- `drop` — tombstone an existing item (moves it to the Dropped section). Requires `id` and `reason`.
- `read` — return the backlog as JSON. Optional `open_only` (default true) filters out dropped items.

Call `read` at natural moments — most importantly right after `plan.finish` to suggest the next direction to the user — and at session start if the user's intent is open-ended. Call `add` when you notice something worth parking (a diagnostic finding the current plan won't address, a user remark that doesn't fit the active steps). Promotion to a plan is implicit: read the backlog, pick items, and pass their ids as `from_backlog=["B3", ...]` to a new `plan(op="create", ...)` that incorporates them — those items are auto-dropped (reason: folded into plan), so no separate `drop` call is needed.)DESC";

}  // namespace

// Builds a new JSON object on every call; nothing is cached between calls.
nlohmann::json BacklogInput::json_schema() {
  return schema::Object()
      .property("op", schema::string_enum({"add", "drop", "read"}), true)
      .property("item", schema::optional_text("`add` only: the item text."))
      .property("source", schema::optional_text("`add` only: where the idea came from (optional)."))
      .property("id", schema::optional_text("`drop` only: the `B<N>` id to tombstone."))
      .property("reason", schema::optional_text("`drop` only: required reason text."))
      .property("open_only", schema::optional_flag("`read` only: filter to open items (default true). Set false to "
                                                   "include dropped items in the response."))
      .build();
}

ToolSpec tool_spec() { return schema::make_spec("backlog", kDescription, BacklogInput::json_schema()); }

}  // namespace moxel::agent::backlog_tool
