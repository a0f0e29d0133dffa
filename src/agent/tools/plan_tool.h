#pragma once
// The plan tool: how the agent sets up the session plan (plan.md) and moves
// through it.
//
//   create  checks the goal and steps, shows the proposal for approval (a
//           plan.create question at L2), then replaces the plan with one
//           whose steps are all approved, under the next version number;
//           backlog items named in from_backlog are dropped into it
//   update  moves one step to a new status under a few rules, committing
//           the workspace around the step when git integration is on
//   finish  marks the plan finished with a summary (a plan.finish question
//           at L2)
//
// The checks of an operation come before its question, so a call that
// fails one never reaches the user. The plan is saved first and journalled
// after; an error before the save leaves plan.md untouched.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/plan_input.h"
#include "agent/tools/outcome.h"
#include "core/session_fwd.h"
#include "plans/store.h"
#include "plans/types.h"
#include "util/error.h"

namespace moxel::agent::plan_tool {

// The agent run's entry point for a `plan` call.
boost::asio::awaitable<Result<tools::ToolOutcome>> plan_tool_call(core::SessionHandle session, nlohmann::json input);

// The operations, after the required fields were found.
boost::asio::awaitable<Result<tools::ToolOutcome>> plan_create(core::SessionHandle session, std::string goal,
                                                               std::vector<StepInput> steps,
                                                               std::vector<std::string> from_backlog);
boost::asio::awaitable<tools::ToolOutcome> plan_update(core::SessionHandle session, std::string key, PlanInput input);
boost::asio::awaitable<Result<tools::ToolOutcome>> plan_finish(core::SessionHandle session, std::string key,
                                                               std::string summary);
boost::asio::awaitable<tools::ToolOutcome> plan_finish_apply(core::SessionHandle session, std::string summary,
                                                             std::string key);

// A plan store failure as the model is told it: `plan-stale` for a change
// behind the store, else `execution-failed` with the I/O error's text.
tools::ToolError plan_store_err(const plans::StoreError& error);
bool other_step_in_progress(const std::vector<plans::PlanStep>& steps, std::string_view step_id);
// Publishes the plan store's current plan as `plan_updated`; nothing when
// it cannot be read.
void publish_plan(core::Session& session);

}  // namespace moxel::agent::plan_tool
