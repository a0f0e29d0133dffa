#include "agent/tools/tools.h"

#include <fmt/format.h>

#include "agent/backlog_tool/backlog_tool.h"
#include "agent/backlog_tool/input.h"
#include "agent/plan_tool/input.h"
#include "agent/plan_tool/plan_tool.h"
#include "agent/tools/descriptions.h"
#include "agent/tools/files.h"
#include "agent/tools/kernel.h"
#include "agent/tools/schema.h"
#include "util/codec.h"

namespace moxel::agent::tools {

std::vector<ToolSpec> registry() {
  namespace d = descriptions;
  using schema::make_spec;
  std::vector<ToolSpec> specs;
  specs.reserve(11);
  specs.push_back(plan_tool::tool_spec());
  specs.push_back(backlog_tool::tool_spec());
  specs.push_back(make_spec("cell_run", d::kCellRun, CellRunInput::json_schema()));
  specs.push_back(make_spec("script_run", d::kScriptRun, ScriptRunInput::json_schema()));
  specs.push_back(make_spec("read", d::kRead, ReadInput::json_schema()));
  specs.push_back(make_spec("glob", d::kGlob, GlobInput::json_schema()));
  specs.push_back(make_spec("file_create", d::kFileCreate, CreateInput::json_schema()));
  specs.push_back(make_spec("file_delete", d::kFileDelete, DeleteInput::json_schema()));
  specs.push_back(make_spec("file_move", d::kFileMove, MoveInput::json_schema()));
  specs.push_back(make_spec("file_edit", d::kFileEdit, EditInput::json_schema()));
  specs.push_back(make_spec("grep", d::kGrep, GrepInput::json_schema()));
  return specs;
}

ToolCall find_tool(std::string_view name) {
  struct Named {
    std::string_view name;
    ToolCall call;
  };
  static constexpr Named kTools[] = {
      {"plan", &plan_tool::plan_tool_call},   {"backlog", &backlog_tool::backlog_tool_call},
      {"cell_run", &cell_run_call},       {"script_run", &script_run_call},   {"read", &read_call},
      {"glob", &glob_call},               {"file_create", &file_create_call}, {"file_delete", &file_delete_call},
      {"file_move", &file_move_call},     {"file_edit", &file_edit_call},     {"grep", &grep_call},
  };
  for (const auto& t : kTools) {
    if (t.name == name) return t.call;
  }
  return nullptr;
}

ToolOutcome unknown_tool(std::string_view name, const nlohmann::json& input) {
  std::string args;
  codec::encode_into(args, input);
  return ToolOutcome::err(ToolError::of(ToolError::Kind::UnknownTool, std::string(name)),
                          fmt::format("{}::{}", name, args));
}

}  // namespace moxel::agent::tools
