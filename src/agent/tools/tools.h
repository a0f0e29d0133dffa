#pragma once
// The agent's tools as the agent run sees them: the list offered to the
// model, and the wrapper that serves each tool name.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/provider/provider.h"
#include "core/session_fwd.h"
#include "util/error.h"

namespace moxel::agent::tools {

// How one tool call ended, as the model and the repetition guard see it.
struct ToolOutcome {
  std::string content;                  // the reply, or a `tool_error` element
  std::string key;                      // the call's repetition key
  std::optional<std::string> entry_id;  // the journal entry recording the call
  bool is_error = false;
};

// A tool wrapper: an error when the call could not be carried out at all.
using ToolCall = boost::asio::awaitable<Result<ToolOutcome>> (*)(core::SessionHandle session, nlohmann::json input);

// The tools offered to the model, in their fixed order.
std::vector<ToolSpec> registry();
// The wrapper serving `name`, or nullptr when no tool has that name.
ToolCall find_tool(std::string_view name);
// The outcome of a call to a name no tool serves.
ToolOutcome unknown_tool(std::string_view name);

}  // namespace moxel::agent::tools
