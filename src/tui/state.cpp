/*
 * Folds the daemon's protocol events into the App model. Journal entries go through apply_entry,
 * which drops duplicate ids and updates the running cells and scripts, busy flags, the agent
 * stream and permission state before appending the entry. Live events update output buffers,
 * overlays, plan, backlog and status directly. When the journal stream lags, apply_lagged sets
 * resubscribing and returns a request to resubscribe from the last applied entry id. Entries
 * arriving meanwhile collect in held_back until Subscribed applies only its replayed tail, or a
 * subscribe error applies them all.
 */
#include "tui/state.h"

#include <algorithm>

#include "plans/render.h"
#include "transport/proto.h"
#include "util/overloaded.h"

namespace moxel::tui {

namespace proto = transport::proto;
namespace event = transport::proto::event;

namespace {

void remove_all(std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); }

void apply_subscribed(App& app, const event::Subscribed& s) {
  if (app.resubscribing) {
    // Only the replay (the last `replayed` held back) is the journal as it
    // is; what came before it from the lagging stream is part of it.
    auto held = std::move(app.held_back);
    app.held_back.clear();
    app.resubscribing = false;
    // With 10 entries held back and replayed 4, held[6] to held[9] are applied; a replayed count
    // above the held count is clamped to all. Ids already applied are skipped inside apply_entry.
    const std::size_t n = std::min<std::size_t>(held.size(), s.replayed);
    for (std::size_t i = held.size() - n; i < held.size(); ++i) apply_entry(app, std::move(held[i]));
  }
  app.replaying = false;
  // The daemon's level, not the journal's last change: a daemon may start
  // at another level than the one its session's journal ended at.
  app.autonomy = s.autonomy.value_or("L2");
  // A run the journal shows open counts only while the daemon has one.
  app.agent_run_open = app.agent_run_open && s.agent_running;
  app.update_agent_busy();
}

void apply_error(App& app, const event::Error& e) {
  // For example, op cell_run with message x gives "error (cell_run): x"; with no op, the text is
  // "error: x".
  app.status_message = e.op ? "error (" + *e.op + "): " + e.message : "error: " + e.message;
  if (!e.op) return;
  if (*e.op == "agent_run") {
    // Refused: no run of ours is coming.
    app.agent_prompt_pending = false;
    app.update_agent_busy();
  } else if (*e.op == "cell_run") {
    // Recomputed by update_cell_busy rather than simply set to false.
    app.update_cell_busy();
  } else if (*e.op == "subscribe" && app.resubscribing) {
    // No new replay is coming: keep what the stream brought.
    auto held = std::move(app.held_back);
    app.held_back.clear();
    app.resubscribing = false;
    for (auto& entry : held) apply_entry(app, std::move(entry));
  }
}

EventFollowUp apply_lagged(App& app, const event::Lagged& l) {
  app.status_message = "[lagged on " + l.stream + " (" + std::to_string(l.skipped) + " skipped)]";
  EventFollowUp follow;
  // Only a journal lag starts a resubscribe, and only one at a time; other streams just show the
  // status line.
  if (l.stream != "journal" || app.resubscribing) return follow;
  app.resubscribing = true;
  app.held_back.clear();
  follow.resubscribe = true;
  // The resubscribe starts after the last applied entry; with no entries yet, it carries no start
  // id.
  if (!app.entries.empty()) follow.resubscribe_from = app.entries.back().id;
  return follow;
}

}  // namespace

void apply_entry(App& app, fs::Entry entry) {
  // A duplicate id, such as an entry that was both streamed and replayed, is dropped before any
  // state changes.
  if (!app.entry_ids.insert(entry.id).second) return;
  std::visit(Overloaded{
                 [&](const fs::kind::CellStarted& k) {
                   app.cell_busy = true;
                   app.running_cells.push_back(k.cell_id);
                   // try_emplace keeps the first index if the same cell starts again; the value is
                   // the position this entry will take in entries.
                   app.cell_started_at.try_emplace(k.cell_id, app.entries.size());
                 },
                 [&](const fs::kind::CellExec& k) {
                   remove_all(app.running_cells, k.cell_id);
                   app.finished_cells.insert(k.cell_id);
                   app.update_cell_busy();
                   // Buffered live output is dropped once the cell's finishing entry is in the
                   // journal.
                   app.cell_stdout.erase(k.cell_id);
                   app.cell_stderr.erase(k.cell_id);
                 },
                 [&](const fs::kind::CellAborted& k) {
                   remove_all(app.running_cells, k.cell_id);
                   app.finished_cells.insert(k.cell_id);
                   app.update_cell_busy();
                   app.cell_stdout.erase(k.cell_id);
                   app.cell_stderr.erase(k.cell_id);
                 },
                 [&](const fs::kind::ScriptStarted& k) {
                   app.cell_busy = true;
                   app.running_scripts.push_back(k.script_id);
                 },
                 [&](const fs::kind::ScriptExec& k) {
                   remove_all(app.running_scripts, k.script_id);
                   app.update_cell_busy();
                 },
                 [&](const fs::kind::ScriptAborted& k) {
                   remove_all(app.running_scripts, k.script_id);
                   app.update_cell_busy();
                 },
                 [&](const fs::kind::UserIntent&) {
                   // An agent run has started (ours or another client's).
                   app.agent_run_open = true;
                   app.agent_prompt_pending = false;
                   app.update_agent_busy();
                 },
                 [&](const fs::kind::AgentText&) { app.agent_stream.reset(); },
                 [&](const fs::kind::AgentTurn&) {
                   app.agent_run_open = false;
                   app.agent_prompt_pending = false;
                   app.update_agent_busy();
                 },
                 [&](const fs::kind::PermissionDecision&) { app.pending_permission.reset(); },
                 [&](const fs::kind::AutonomyChanged& k) { app.autonomy = k.to_; },
                 [](const auto&) {},
             },
             entry.kind);
  app.entries.push_back(std::move(entry));
}

EventFollowUp apply_event(App& app, proto::Event ev) {
  EventFollowUp follow;
  std::visit(Overloaded{
                 [&](event::Welcome& w) {
                   app.session_id = std::move(w.session_id);
                   app.pid = w.pid;
                   app.version = std::move(w.version);
                   app.plan = std::move(w.plan);
                   app.backlog = std::move(w.backlog);
                 },
                 [&](event::JournalEntry& j) {
                   // While resubscribing, entries from the lagging stream wait in held_back until
                   // the replay count says which of them to keep.
                   if (app.resubscribing) {
                     app.held_back.push_back(std::move(j.entry));
                   } else {
                     apply_entry(app, std::move(j.entry));
                   }
                 },
                 [&](event::Subscribed& s) { apply_subscribed(app, s); },
                 [&](event::Error& e) { apply_error(app, e); },
                 [&](event::CellStdout& c) { app.cell_stdout[c.cell_id] += c.chunk; },
                 [&](event::CellStderr& c) { app.cell_stderr[c.cell_id] += c.chunk; },
                 [&](event::AgentToken& t) {
                   // Tokens accumulate into an optional string, which AgentText resets.
                   if (!app.agent_stream) app.agent_stream.emplace();
                   *app.agent_stream += t.delta;
                 },
                 [&](event::PermissionPending& p) {
                   app.pending_permission = PendingPermission{p.request_id, p.tool,          p.scope,
                                                              p.rationale,  p.plan_markdown, p.plan};
                   // A permission that carries a plan also opens an overlay tied to the request,
                   // with the plan text (empty if absent) and its third field 0.
                   if (p.plan) app.overlay = Overlay{p.plan_markdown.value_or(""), p.request_id, 0};
                 },
                 [&](event::PermissionResolved& r) {
                   if (app.pending_permission && app.pending_permission->request_id == r.request_id) {
                     app.pending_permission.reset();
                   }
                   // Only an overlay tied to this request closes; one without a request id stays
                   // open.
                   if (app.overlay && app.overlay->request_id && *app.overlay->request_id == r.request_id) {
                     app.overlay.reset();
                   }
                 },
                 [&](event::AutonomyChanged& a) { app.autonomy = std::move(a.level); },
                 [&](event::PlanUpdated& p) {
                   // An overlay tied to a request is re-rendered from the new plan before the plan
                   // is stored.
                   if (app.overlay && app.overlay->request_id) app.overlay->body = plans::render::render(p.plan);
                   app.plan = std::move(p.plan);
                 },
                 [&](event::BacklogUpdated& b) { app.backlog = std::move(b.backlog); },
                 [&](event::AgentProviderStatus& s) {
                   // A message is shown only for a configured provider whose probe failed, using
                   // the daemon's error text when there is one.
                   if (s.configured && !s.ok) {
                     app.status_message = s.error ? *s.error : std::string("agent disabled (provider probe failed)");
                   }
                 },
                 [&](event::Lagged& l) { follow = apply_lagged(app, l); },
                 [](auto&) {},
             },
             static_cast<proto::Event::Base&>(ev));
  return follow;
}

}  // namespace moxel::tui
