// Folding daemon events into the client state.
#include <gtest/gtest.h>

#include "support/tui_text.h"
#include "transport/proto.h"
#include "tui/state.h"

namespace moxel::tui {
namespace {

namespace proto = transport::proto;
namespace event = transport::proto::event;
namespace k = fs::kind;

using testing::numbered_entry;

EventFollowUp feed(App& app, proto::Event e) { return apply_event(app, std::move(e)); }
void feed_entry(App& app, fs::EntryKind kind) { feed(app, event::JournalEntry{numbered_entry(std::move(kind))}); }

event::Subscribed subscribed(std::uint64_t replayed, std::optional<std::string> autonomy = std::nullopt,
                             bool agent_running = false) {
  return event::Subscribed{std::nullopt, replayed, std::move(autonomy), agent_running};
}

TEST(TuiState, ErrorLaggedAndProviderMessages) {
  App app;
  feed(app, event::Error{"boom", std::nullopt});
  EXPECT_EQ(app.status_message, "error: boom");
  feed(app, event::Error{"a cell is already running", std::string("cell_run")});
  EXPECT_EQ(app.status_message, "error (cell_run): a cell is already running");
  feed(app, event::Lagged{"live", 12});
  EXPECT_EQ(app.status_message, "[lagged on live (12 skipped)]");

  App p;
  feed(p, event::AgentProviderStatus{true, false, "m", std::nullopt});
  EXPECT_EQ(p.status_message, "agent disabled (provider probe failed)");
  feed(p, event::AgentProviderStatus{true, false, "m", std::string("401 unauthorized")});
  EXPECT_EQ(p.status_message, "401 unauthorized");
  App q;
  feed(q, event::AgentProviderStatus{true, true, "m", std::nullopt});
  feed(q, event::AgentProviderStatus{false, false, "m", std::nullopt});
  EXPECT_FALSE(q.status_message.has_value());
}

TEST(TuiState, CellsAndScriptsRunningAndTheirOutput) {
  App app;
  feed_entry(app, k::CellStarted{"c1", "python", "1"});
  feed_entry(app, k::CellStarted{"c2", "python", "2"});
  feed(app, event::CellStdout{"c1", "a"});
  feed(app, event::CellStdout{"c1", "b"});
  feed(app, event::CellStderr{"c2", "e"});
  EXPECT_EQ(app.cell_stdout["c1"], "ab");
  EXPECT_EQ(app.cell_stderr["c2"], "e");
  EXPECT_TRUE(app.cell_busy);
  feed_entry(app, k::CellExec{"c1", "python", "1", {}});
  EXPECT_EQ(app.running_cells, std::vector<std::string>{"c2"});
  EXPECT_FALSE(app.cell_stdout.contains("c1"));
  EXPECT_TRUE(app.cell_busy);
  // Ending a cell that is not listed changes the list not at all.
  feed_entry(app, k::CellAborted{"nope", "x"});
  EXPECT_EQ(app.running_cells, std::vector<std::string>{"c2"});
  feed_entry(app, k::CellAborted{"c2", "interrupted"});
  EXPECT_FALSE(app.cell_busy);
  EXPECT_FALSE(app.cell_stderr.contains("c2"));

  feed_entry(app, k::ScriptStarted{"s1", "a.py", {}});
  EXPECT_TRUE(app.cell_busy);
  feed_entry(app, k::ScriptExec{"s1", "a.py", {}, {}});
  EXPECT_FALSE(app.cell_busy);
  EXPECT_EQ(app.entries.size(), 7u);
}

TEST(TuiState, PermissionsAndThePlanOverlay) {
  App app;
  app.overlay = Overlay{"viewer", std::nullopt, 3};
  feed(app, event::PermissionPending{"R1", "file_delete", "x.py", std::nullopt, false, std::nullopt});
  ASSERT_TRUE(app.pending_permission.has_value());
  EXPECT_EQ(app.overlay->body, "viewer");  // not a plan: the viewer stays

  feed(app, event::PermissionPending{"P1", "plan.create", "plan", std::nullopt, true, std::string("# Plan")});
  EXPECT_EQ(app.overlay->body, "# Plan");
  EXPECT_EQ(app.overlay->request_id, "P1");
  EXPECT_EQ(app.overlay->scroll, 0u);

  plans::Plan plan;
  plan.goal = "new goal";
  feed(app, event::PlanUpdated{plan, {}});
  EXPECT_NE(app.overlay->body.find("new goal"), std::string::npos);

  feed(app, event::PermissionResolved{"other", fs::PermissionChoice::AllowOnce});
  EXPECT_TRUE(app.pending_permission && app.overlay);
  feed(app, event::PermissionResolved{"P1", fs::PermissionChoice::AllowOnce});
  EXPECT_FALSE(app.pending_permission || app.overlay);

  // Any decision entry clears the pending question.
  feed(app, event::PermissionPending{"R2", "file_delete", "y", std::nullopt, false, std::nullopt});
  feed_entry(app, k::PermissionDecision{"R-other", "x", "y", fs::PermissionChoice::Deny, "user"});
  EXPECT_FALSE(app.pending_permission.has_value());

  // The viewer's text does not follow plan updates.
  app.overlay = Overlay{"viewer", std::nullopt, 0};
  feed(app, event::PlanUpdated{plan, {}});
  EXPECT_EQ(app.overlay->body, "viewer");
}

// The level shown is the daemon's: the one its `subscribed` reports, then
// its changes, whoever made them; not the journal's history.
TEST(TuiState, AutonomyIsTheDaemonsLevel) {
  App started_at_l3;
  started_at_l3.autonomy = "L2";
  feed(started_at_l3, subscribed(0, std::string("L3")));
  EXPECT_EQ(started_at_l3.autonomy, "L3");

  App resumed;  // the journal ended at L3, the new daemon runs at L2
  resumed.autonomy = "L2";
  feed_entry(resumed, k::AutonomyChanged{"L2", "L3"});
  EXPECT_EQ(resumed.autonomy, "L3");
  feed(resumed, subscribed(1));
  EXPECT_EQ(resumed.autonomy, "L2");

  // Another client's change reaches this one as the entry and the event.
  feed_entry(resumed, k::AutonomyChanged{"L2", "L3"});
  EXPECT_EQ(resumed.autonomy, "L3");
  feed(resumed, event::AutonomyChanged{"L2"});
  EXPECT_EQ(resumed.autonomy, "L2");
}

TEST(TuiState, AgentRunsSeenInTheJournal) {
  // A run started by another client shows as running until its agent_turn.
  App app;
  feed(app, subscribed(0));
  feed_entry(app, k::UserIntent{"from the browser"});
  EXPECT_TRUE(app.agent_busy);
  feed_entry(app, k::AgentTurn{"m", std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(app.agent_busy);

  // Connecting in the middle of a run: running, as the daemon confirms.
  App joined;
  feed_entry(joined, k::UserIntent{"go"});
  feed(joined, subscribed(1, std::nullopt, true));
  EXPECT_TRUE(joined.agent_busy);

  // A journal that ends inside the run of a daemon that has gone: idle.
  App stale;
  feed_entry(stale, k::UserIntent{"go"});
  EXPECT_TRUE(stale.agent_busy);
  feed(stale, subscribed(1, std::nullopt, false));
  EXPECT_FALSE(stale.agent_busy);
}

TEST(TuiState, RefusedAgentRunClearsTheBusyState) {
  for (std::string message : {"agent disabled: no provider configured", "an agent run is already in flight"}) {
    SCOPED_TRACE(message);
    App app;
    app.agent_prompt_pending = true;
    app.update_agent_busy();
    feed(app, event::Error{message, std::string("agent_run")});
    EXPECT_FALSE(app.agent_busy);
    EXPECT_EQ(app.status_message, "error (agent_run): " + message);
  }
  // A refusal does not hide a run the journal shows in flight.
  App app;
  feed_entry(app, k::UserIntent{"another client's"});
  app.agent_prompt_pending = true;
  feed(app, event::Error{"an agent run is already in flight", std::string("agent_run")});
  EXPECT_TRUE(app.agent_busy);
  // A refused cell leaves only what the journal shows running.
  App cell;
  cell.cell_busy = true;
  feed(cell, event::Error{"a cell is already running", std::string("cell_run")});
  EXPECT_FALSE(cell.cell_busy);
}

// After a lag on the journal the client subscribes again from the last
// entry it holds; what arrives until the new `subscribed` is held back and
// only the new replay is applied, in journal order and once.
TEST(TuiState, JournalLagResubscribesFromTheLastEntry) {
  App app;
  const auto e1 = numbered_entry(k::UserIntent{"1"});
  feed(app, event::JournalEntry{e1});
  feed(app, subscribed(1));
  auto follow = feed(app, event::Lagged{"journal", 3});
  EXPECT_TRUE(follow.resubscribe);
  EXPECT_EQ(follow.resubscribe_from, e1.id);
  EXPECT_EQ(app.status_message, "[lagged on journal (3 skipped)]");
  // A second lag notice while the first is being repaired asks nothing.
  EXPECT_FALSE(feed(app, event::Lagged{"journal", 1}).resubscribe);

  const auto e2 = numbered_entry(k::UserIntent{"2"});
  const auto e3 = numbered_entry(k::UserIntent{"3"});
  const auto e4 = numbered_entry(k::UserIntent{"4"});
  // The stream goes on after the gap (e4), then the replay after e1.
  feed(app, event::JournalEntry{e4});
  feed(app, event::JournalEntry{e2});
  feed(app, event::JournalEntry{e3});
  feed(app, event::JournalEntry{e4});
  EXPECT_EQ(app.entries.size(), 1u);
  feed(app, event::Subscribed{e1.id, 3, std::nullopt, false});
  ASSERT_EQ(app.entries.size(), 4u);
  EXPECT_EQ(app.entries[1].id, e2.id);
  EXPECT_EQ(app.entries[2].id, e3.id);
  EXPECT_EQ(app.entries[3].id, e4.id);
  // Live entries flow again; one already held is not applied twice.
  feed(app, event::JournalEntry{e4});
  EXPECT_EQ(app.entries.size(), 4u);

  // A lag on the live stream only shows the message.
  EXPECT_FALSE(feed(app, event::Lagged{"live", 2}).resubscribe);
}

TEST(TuiState, WelcomeAndReplay) {
  App app;
  plans::Plan plan;
  plan.goal = "g";
  feed(app, event::Welcome{"S", 42, "0.0.1", plan, {}, std::nullopt, {}});
  EXPECT_EQ(app.session_id, "S");
  EXPECT_EQ(app.pid, 42u);
  EXPECT_TRUE(app.plan.has_value());
  EXPECT_TRUE(app.replaying);
  feed(app, subscribed(0));
  EXPECT_FALSE(app.replaying);
  feed(app, event::AgentToken{"he"});
  feed(app, event::AgentToken{"llo"});
  EXPECT_EQ(app.agent_stream, "hello");
  feed_entry(app, k::AgentText{"hello"});
  EXPECT_FALSE(app.agent_stream.has_value());
}

}  // namespace
}  // namespace moxel::tui
