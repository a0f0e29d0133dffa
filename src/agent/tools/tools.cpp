#include "agent/tools/tools.h"

#include <fmt/format.h>

namespace moxel::agent::tools {

// No tool is built yet: every name is unknown.
std::vector<ToolSpec> registry() { return {}; }

ToolCall find_tool(std::string_view) { return nullptr; }

ToolOutcome unknown_tool(std::string_view name) {
  return ToolOutcome{fmt::format("<tool_error type=\"bad-input\" message=\"unknown tool: {}\"/>\n", name),
                     fmt::format("{}::?", name), std::nullopt, true};
}

}  // namespace moxel::agent::tools
