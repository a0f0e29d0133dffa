#pragma once
// The agent's tools as the agent run sees them: the list offered to the
// model, the wrapper that serves each tool name, and the answer to a name
// that none serves.

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/provider/provider.h"
#include "agent/tools/outcome.h"
#include "core/session_fwd.h"
#include "util/error.h"

namespace moxel::agent::tools {

// A tool wrapper: an error when the call could not be carried out at all
// (a journal append or a grant store of the permission frame failed).
using ToolCall = boost::asio::awaitable<Result<ToolOutcome>> (*)(core::SessionHandle session, nlohmann::json input);

// The eleven tools offered to the model, in their fixed order: plan,
// backlog, cell_run, script_run, read, glob, file_create, file_delete,
// file_move, file_edit, grep. Built anew on every call.
std::vector<ToolSpec> registry();
// The wrapper serving `name`, or nullptr when no tool has that name.
ToolCall find_tool(std::string_view name);
// The outcome of a call to a name no tool serves: `bad-input` "unknown
// tool: {name}", keyed by the name and the input as compact JSON.
ToolOutcome unknown_tool(std::string_view name, const nlohmann::json& input = nullptr);

}  // namespace moxel::agent::tools
