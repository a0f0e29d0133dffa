#pragma once
// The conversation the model sees, rebuilt from the session journal before
// every model call of an agent run; the agent keeps none of its own.
//
// Calling order per model call: dedupe_unchanged_reads on the run's tool
// records, build_messages from the journal and those records,
// inject_env_block, inject_plan with the current plan, then
// run::ensure_user_first and run::ensure_user_last.
//
// Prompts and rendered entries become user text; the model's texts become
// assistant messages; cell runs and the run's own file, plan and backlog
// tool calls become tool-use / tool-result pairs. Consecutive user-side items
// share one user message.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider/provider.h"
#include "fs/entry.h"
#include "plans/types.h"

namespace moxel::agent::context {

// One executed tool call of the run, tied to the journal entry recording it.
// Created by the agent run; `content` may be rewritten by
// dedupe_unchanged_reads.
struct ToolExchange {
  std::string entry_id;
  std::string tool_use_id;
  std::string name;
  nlohmann::json input;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolExchange&, const ToolExchange&) = default;
};

// What a read, glob or grep call looked at ("read::{path}::{range json}",
// "glob::{pattern}", "grep::{pattern}::{path}"); none for other calls.
std::optional<std::string> dedupe_key(const ToolExchange& x);

// Replaces the reply of every successful read/glob/grep superseded by a
// later successful call with the same key by a `{name}_superseded` element.
// Idempotent; the rewrite lasts for the rest of the run.
void dedupe_unchanged_reads(std::vector<ToolExchange>& exchanges);

// The tool-use id under which a cell run is shown: "toolu_cell_" and the
// cell id, characters outside [A-Za-z0-9_-] mapped to "_" (services refuse
// other ids).
std::string cell_tool_use_id(std::string_view cell_id);

// The message list for the journal entries (file order) and the run's tool
// records. An empty journal gives an empty list.
std::vector<Message> build_messages(const std::vector<fs::Entry>& entries, const std::vector<ToolExchange>& exchanges);

// Puts `env` at the start of the first user message (after its leading tool
// results). Unchanged when `env` is empty or there is no user message.
std::vector<Message> inject_env_block(std::vector<Message> messages, std::string_view env);

// "<current_plan>\n{plan.md}</current_plan>", then the warnings block when
// there are warnings; no final line feed.
std::string render_plan_block(const plans::Plan& plan, const std::vector<plans::PlanWarning>& warnings);

// Adds the plan block as the last user content; unchanged when the plan has
// no goal, no steps and no warnings.
std::vector<Message> inject_plan(std::vector<Message> messages, const plans::Plan& plan,
                                 const std::vector<plans::PlanWarning>& warnings);

}  // namespace moxel::agent::context

namespace moxel::agent::run {

// A list opening with the assistant gets the "session resumed" user message
// in front; one ending with the assistant gets a "continue" user message.
// Neither touches an empty list.
void ensure_user_first(std::vector<Message>& messages);
void ensure_user_last(std::vector<Message>& messages);

}  // namespace moxel::agent::run
