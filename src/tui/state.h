#pragma once
// The terminal client's whole state, `App`: what the daemon said about the
// session, every journal entry received, what is running, live output and
// streaming text not yet journalled, a pending approval, the composer and
// the view. The client loop owns the one `App`; `apply_event` folds each
// daemon event into it, the keys edit it, and the screen draws it.
//
// What runs is read from the journal as it arrives, replayed or live:
// cell_started / cell_exec / cell_aborted for cells, the same for scripts,
// and one agent run from its first user_intent to its agent_turn. At the end
// of a replay the daemon's `subscribed` says which of those are still true
// (a journal can end in the middle of a run whose daemon has since gone)
// and the daemon's autonomy level, which need not be in the journal at all
// (a daemon started with --autonomy L3).
//
// A lag on the journal stream is repaired by subscribing again from the
// last entry held: the events that arrive until the new `subscribed` are
// held back, and only its replay (the last `replayed` of them) is applied,
// so entries stay in journal order and none is applied twice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backlog/types.h"
#include "fs/entry.h"
#include "plans/types.h"
#include "tui/composer.h"

namespace moxel::transport::proto {
struct Event;
}

namespace moxel::tui {

struct PendingPermission {
  std::string request_id;
  std::string tool;
  std::string scope;
  std::optional<std::string> rationale;
  std::optional<std::string> plan_markdown;
  bool plan = false;
};

// The box over the transcript: the plan viewer (no request id) or a plan
// approval (request id present).
struct Overlay {
  std::string body;  // Markdown
  std::optional<std::string> request_id;
  std::size_t scroll = 0;  // first body row shown; SIZE_MAX means the end
};

struct PlanEditRequest {
  std::string request_id;
  std::string markdown;
};

struct App {
  std::string session_id;
  std::string version;
  std::uint32_t pid = 0;
  std::string autonomy;
  std::optional<plans::Plan> plan;
  std::optional<backlog::Backlog> backlog;
  std::optional<std::string> status_message;
  bool agent_busy = false;  // shown: our own prompt waits, or a run is in flight
  bool cell_busy = false;
  std::vector<fs::Entry> entries;
  std::vector<std::string> running_cells;
  std::vector<std::string> running_scripts;
  Composer composer;
  std::optional<std::string> agent_stream;
  std::optional<PendingPermission> pending_permission;
  std::optional<Overlay> overlay;
  std::optional<PlanEditRequest> pending_edit;
  std::optional<std::chrono::steady_clock::time_point> last_ctrl_c;
  std::unordered_map<std::string, std::string> cell_stdout;
  std::unordered_map<std::string, std::string> cell_stderr;
  std::unordered_set<std::string> expanded;
  std::size_t scroll = 0;  // transcript rows up from the bottom
  bool quit = false;
  bool replaying = true;

  // ---- Derived from the journal, kept as it arrives ----
  // Ids of the entries held, so that no entry is applied twice.
  std::unordered_set<std::string> entry_ids;
  // Cell ids that have a cell_exec or cell_aborted entry.
  std::unordered_set<std::string> finished_cells;
  // Index in `entries` of the first cell_started entry of each cell id.
  std::unordered_map<std::string, std::size_t> cell_started_at;
  // An `agent_run` we sent that the daemon has neither started nor refused.
  bool agent_prompt_pending = false;
  // The journal shows an agent run that has not ended yet.
  bool agent_run_open = false;

  // ---- Journal lag repair ----
  // A new subscription was asked for; events until its `subscribed` wait.
  bool resubscribing = false;
  std::vector<fs::Entry> held_back;

  void update_agent_busy() { agent_busy = agent_prompt_pending || agent_run_open; }
  void update_cell_busy() { cell_busy = !running_cells.empty() || !running_scripts.empty(); }
};

// What the client loop must do after an event besides repainting.
struct EventFollowUp {
  // Subscribe again from this entry id (absent: from the start).
  bool resubscribe = false;
  std::optional<std::string> resubscribe_from;
};

// Folds one daemon event into the state. Never fails; events it does not
// use change nothing.
EventFollowUp apply_event(App& app, transport::proto::Event event);

// The journal-entry steps alone (used for replayed and live entries alike).
void apply_entry(App& app, fs::Entry entry);

}  // namespace moxel::tui
