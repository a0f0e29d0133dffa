#include "permissions/gate.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace moxel::permissions {

namespace {

enum class Rank { Always, AskAtL2 };

struct KnownTool {
  std::string_view name;
  Rank rank;
};

// Every tool and operation the agent may call. Reading and ordinary edits
// run at both levels; deleting a file and starting or finishing a plan are
// asked at L2.
constexpr std::array<KnownTool, 15> kKnownTools{{
    {"read", Rank::Always},
    {"glob", Rank::Always},
    {"grep", Rank::Always},
    {"cell_run", Rank::Always},
    {"file_edit", Rank::Always},
    {"file_move", Rank::Always},
    {"script_run", Rank::Always},
    {"file_create", Rank::Always},
    {"plan.update", Rank::Always},
    {"backlog.add", Rank::Always},
    {"backlog.drop", Rank::Always},
    {"backlog.read", Rank::Always},
    {"file_delete", Rank::AskAtL2},
    {"plan.create", Rank::AskAtL2},
    {"plan.finish", Rank::AskAtL2},
}};

}  // namespace

GateDecision Gate::check(const GateRequest& request) const {
  // A grant answers first, even for a call that asks for approval or a name
  // the table does not know.
  if (store_->is_allowed(request.tool, request.scope)) return GateDecision::allow();
  if (request.require_approval) return GateDecision::ask();

  const config::AutonomyLevel level = autonomy_->get();
  for (const auto& known : kKnownTools) {
    if (known.name != request.tool) continue;
    if (known.rank == Rank::AskAtL2 && level == config::AutonomyLevel::L2) return GateDecision::ask();
    return GateDecision::allow();
  }
  return GateDecision::deny(fmt::format("unknown tool: {}", request.tool));
}

}  // namespace moxel::permissions
