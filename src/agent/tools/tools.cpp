/*
 * Holds the fixed table of tools and serves it three ways. registry turns each row's name,
 * description and schema function into a ToolSpec. find_tool maps a name to its call wrapper.
 * unknown_tool builds the error for a name with no row. The table's order is the order in which
 * tools are offered to the model, and lookup is a linear scan of that table.
 */
#include "agent/tools/tools.h"

#include <fmt/format.h>

#include "agent/tools/backlog_input.h"
#include "agent/tools/backlog_tool.h"
#include "agent/tools/descriptions.h"
#include "agent/tools/files.h"
#include "agent/tools/kernel.h"
#include "agent/tools/plan_input.h"
#include "agent/tools/plan_tool.h"
#include "agent/tools/schema.h"
#include "util/codec.h"

namespace moxel::agent::tools {

namespace {

// One table row: `schema` is a function, called anew on every registry() call; `call` is the
// wrapper that runs the tool.
struct Tool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*schema)();
  ToolCall call;
};

// The tools in the order they are offered to the model.
namespace d = descriptions;
// Names should be unique: find_tool returns the first row that matches.
constexpr Tool kTools[] = {
    {"plan", d::kPlan, &plan_tool::PlanInput::json_schema, &plan_tool::plan_tool_call},
    {"backlog", d::kBacklog, &backlog_tool::BacklogInput::json_schema, &backlog_tool::backlog_tool_call},
    {"cell_run", d::kCellRun, &CellRunInput::json_schema, &cell_run_call},
    {"script_run", d::kScriptRun, &ScriptRunInput::json_schema, &script_run_call},
    {"read", d::kRead, &ReadInput::json_schema, &read_call},
    {"glob", d::kGlob, &GlobInput::json_schema, &glob_call},
    {"file_create", d::kFileCreate, &CreateInput::json_schema, &file_create_call},
    {"file_delete", d::kFileDelete, &DeleteInput::json_schema, &file_delete_call},
    {"file_move", d::kFileMove, &MoveInput::json_schema, &file_move_call},
    {"file_edit", d::kFileEdit, &EditInput::json_schema, &file_edit_call},
    {"grep", d::kGrep, &GrepInput::json_schema, &grep_call},
};

}  // namespace

std::vector<ToolSpec> registry() {
  std::vector<ToolSpec> specs;
  specs.reserve(std::size(kTools));
  for (const auto& t : kTools) specs.push_back(schema::make_spec(t.name, t.description, t.schema()));
  return specs;
}

ToolCall find_tool(std::string_view name) {
  for (const auto& t : kTools) {
    // The comparison is exact and case-sensitive.
    if (t.name == name) return t.call;
  }
  return nullptr;
}

ToolOutcome unknown_tool(std::string_view name, const nlohmann::json& input) {
  std::string args;
  // The outcome key is the name, "::", then the encoded input; with the default input, that is the
  // encoding of null.
  codec::encode_into(args, input);
  return ToolOutcome::err(ToolError::of(ToolError::Kind::UnknownTool, std::string(name)),
                          fmt::format("{}::{}", name, args));
}

}  // namespace moxel::agent::tools
