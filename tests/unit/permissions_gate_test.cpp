/*
 * Tests Gate::check, which combines a PermissionStore's grants and rules with the level in a
 * shared AutonomyCell to allow, ask or deny a tool call. One table runs every row at L2 and again
 * at L3. A second test shows that grants and level changes made through the shared store and cell
 * after the Gate is built take effect at the next check.
 */
#include <gtest/gtest.h>

#include <string>

#include "permissions/gate.h"

namespace moxel::permissions {
namespace {

using config::AutonomyLevel;
using Kind = GateDecision::Kind;

TEST(Gate, DecisionTableAtBothLevels) {
  // The store is built from the given rule list rather than loaded; its one rule allows the exact
  // pair shell and ls.
  auto store = std::make_shared<PermissionStore>("/nonexistent/permissions.json",
                                                 std::vector<Rule>{{"shell", "ls", RuleAction::Allow}});
  store->allow_session("file_delete", "granted.txt");
  // A grant under a name the gate does not know is kept too; rows below show it allows File_Delete
  // with granted.txt, while that name is otherwise denied.
  store->allow_session("File_Delete", "granted.txt");
  auto autonomy = std::make_shared<AutonomyCell>(AutonomyLevel::L2);
  const Gate gate(store, autonomy);

  const auto allow = GateDecision::allow();
  const auto ask = GateDecision::ask();
  // EXPECT_EQ compares whole decisions, so a deny's message naming the tool must match as well as
  // its kind.
  auto deny = [](std::string tool) { return GateDecision::deny("unknown tool: " + tool); };
  struct Row {
    std::string tool;
    std::string scope;
    bool require_approval;
    GateDecision at_l2;
    GateDecision at_l3;
  } rows[] = {
      {"read", "a.txt", false, allow, allow},
      {"glob", "*.py", false, allow, allow},
      {"grep", "x", false, allow, allow},
      {"cell_run", "", false, allow, allow},
      {"file_edit", "a.txt", false, allow, allow},
      {"file_move", "a.txt", false, allow, allow},
      {"script_run", "s.py", false, allow, allow},
      {"file_create", "a.txt", false, allow, allow},
      {"plan.update", "", false, allow, allow},
      {"backlog.add", "", false, allow, allow},
      {"backlog.drop", "", false, allow, allow},
      {"backlog.read", "", false, allow, allow},
      {"file_delete", "other.txt", false, ask, allow},
      {"plan.create", "", false, ask, allow},
      {"plan.finish", "", false, ask, allow},
      // Names match whole and exactly.
      {"File_Delete", "other.txt", false, deny("File_Delete"), deny("File_Delete")},
      {"shell", "rm -rf /", false, deny("shell"), deny("shell")},
      {"read ", "a.txt", false, deny("read "), deny("read ")},
      {"", "", false, deny(""), deny("")},
      // The call's own request for approval is asked at both levels.
      {"read", "a.txt", true, ask, ask},
      {"plan.create", "", true, ask, ask},
      {"shell", "rm -rf /", true, ask, ask},
      // Grants come first: exact pairs only, also for unknown names and for
      // calls that ask for approval.
      {"file_delete", "granted.txt", false, allow, allow},
      {"file_delete", "granted.txt", true, allow, allow},
      {"file_delete", "Granted.txt", false, ask, allow},
      {"File_Delete", "granted.txt", false, allow, allow},
      {"shell", "ls", false, allow, allow},
      {"shell", "ls ", false, deny("shell"), deny("shell")},
  };
  // All rows run once per level through the same gate; only the shared cell changes between
  // passes.
  for (const auto level : {AutonomyLevel::L2, AutonomyLevel::L3}) {
    autonomy->set(level);
    for (const auto& row : rows) {
      // The reason text and the last two fields are the same in every row, so only tool, scope and
      // the approval flag vary.
      const GateRequest request{row.tool, row.scope, "why", std::nullopt, row.require_approval, false};
      const auto& expected = level == AutonomyLevel::L2 ? row.at_l2 : row.at_l3;
      EXPECT_EQ(gate.check(request), expected)
          << autonomy_text(level) << " " << row.tool << " [" << row.scope << "] approval=" << row.require_approval;
    }
  }
}

TEST(Gate, GrantsAndLevelChangesTakeEffectAtTheNextCheck) {
  auto store = std::make_shared<PermissionStore>("/nonexistent/permissions.json");
  auto autonomy = std::make_shared<AutonomyCell>(AutonomyLevel::L2);
  const Gate gate(store, autonomy);
  const GateRequest del{"file_delete", "a.txt", std::nullopt, std::nullopt, false, false};
  const GateRequest other{"file_delete", "b.txt", std::nullopt, std::nullopt, false, false};

  // With no grant, file_delete asks at L2.
  EXPECT_EQ(gate.check(del).kind, Kind::Ask);
  store->allow_session("file_delete", "a.txt");
  EXPECT_EQ(gate.check(del).kind, Kind::Allow);
  // The grant covers a.txt only, so b.txt still asks.
  EXPECT_EQ(gate.check(other).kind, Kind::Ask);

  autonomy->set(AutonomyLevel::L3);
  EXPECT_EQ(autonomy->get(), AutonomyLevel::L3);
  // The level change reaches the existing gate through the shared cell, and at L3 file_delete is
  // allowed without a grant.
  EXPECT_EQ(gate.check(other).kind, Kind::Allow);
}

}  // namespace
}  // namespace moxel::permissions
