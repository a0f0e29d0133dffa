#include "agent/context.h"

namespace moxel::agent::context {

std::optional<std::string> dedupe_key(const ToolExchange&) { return std::nullopt; }
void dedupe_unchanged_reads(std::vector<ToolExchange>&) {}
std::string cell_tool_use_id(std::string_view cell_id) { return "toolu_cell_" + std::string(cell_id); }
std::vector<Message> build_messages(const std::vector<fs::Entry>&, const std::vector<ToolExchange>&) { return {}; }
std::vector<Message> inject_env_block(std::vector<Message> messages, std::string_view) { return messages; }
std::string render_plan_block(const plans::Plan&, const std::vector<plans::PlanWarning>&) { return {}; }
std::vector<Message> inject_plan(std::vector<Message> messages, const plans::Plan&,
                                 const std::vector<plans::PlanWarning>&) {
  return messages;
}

}  // namespace moxel::agent::context

namespace moxel::agent::run {
void ensure_user_first(std::vector<Message>&) {}
void ensure_user_last(std::vector<Message>&) {}
}  // namespace moxel::agent::run
