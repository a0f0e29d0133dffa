#pragma once
// Session: the daemon's one session, shared by every task through a
// `SessionHandle` (a shared pointer).
//
// It is the hub of the daemon. `append_entry` is the only writer of the
// journal: it stamps the entry, writes and flushes one line under the
// journal lock, and only then broadcasts it. `emit_live` is the only way a
// streamed event (output chunks, tokens, prompts, status) reaches clients.
// Both broadcasts hold 1024 messages and never wait for a reader; a reader
// that falls behind loses the oldest messages and is told how many. The
// journal broadcast also holds no more entries than fit in 64 MiB of their
// journal lines: 1024 large entries (a cell's figures, a file the agent
// read) would otherwise keep gigabytes alive.
//
// Every message on either broadcast carries a sequence number from one
// session-wide counter, so a connection that has items waiting on both can
// forward them in the order they were published (a cell's last output
// before the entry that ends the cell).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backlog/store.h"
#include "config/config.h"
#include "core/agent_slot.h"
#include "core/live_event.h"
#include "core/open_questions.h"
#include "core/run_slot.h"
#include "core/script_slot.h"
#include "core/session_fwd.h"
#include "files/read_cache.h"
#include "fs/entry.h"
#include "fs/journal.h"
#include "fs/session.h"
#include "git/repo.h"
#include "plans/store.h"
#include "snapshots/snapshots.h"
#include "util/async_mutex.h"
#include "util/broadcast.h"
#include "util/error.h"
#include "util/notify.h"

namespace moxel::agent {
class Provider;
}
namespace moxel::kernel {
class KernelHandle;
}
namespace moxel::scripts {
class ScriptHandle;
}
namespace moxel::permissions {
class PermissionStore;
class AutonomyCell;
class Prompter;
}  // namespace moxel::permissions

namespace moxel::core {

// A broadcast message with its place in the session's publication order.
template <class T>
struct Published {
  std::uint64_t seq = 0;
  T value;
};

// What the daemon run hands to the session when it builds it.
struct SessionInputs {
  boost::asio::any_io_executor pool;
  fs::WorkspacePaths paths;
  fs::SessionId session_id;
  std::shared_ptr<kernel::KernelHandle> kernel;
  std::filesystem::path python;
  std::shared_ptr<agent::Provider> provider;
  std::shared_ptr<permissions::PermissionStore> permissions;
  std::shared_ptr<permissions::AutonomyCell> autonomy;
  std::shared_ptr<const config::MoxelConfig> config;
  std::string system_prompt;  // the agent's, as the run loaded it
};

// How a cell run ended (see Session::cell_run).
struct CellFinished {
  fs::CellEnvelope envelope;
  std::string entry_id;  // of the `cell_exec` entry
};
struct CellAborted {
  enum class Why { TimedOut, KernelGone, Shutdown };
  Why why = Why::KernelGone;
  std::uint64_t limit_s = 0;  // the time limit that passed (TimedOut)
  std::string reason;         // as journalled
};
using CellOutcome = std::variant<CellFinished, CellAborted>;

// How a script run ended (see Session::script_run).
struct ScriptFinished {
  fs::ScriptEnvelopeRecord record;
  std::string entry_id;  // of the `script_exec` entry
};
struct ScriptGone {};
using ScriptOutcome = std::variant<ScriptFinished, ScriptGone>;

class Session {
 public:
  static constexpr std::size_t kBroadcastCapacity = 1024;
  static constexpr std::size_t kJournalBroadcastBytes = std::size_t{64} << 20;
  static constexpr std::uint64_t kDefaultCellTimeoutS = 600;
  static constexpr std::uint64_t kDefaultStdoutCap = 32768;

  // Builds the session: journal writer, broadcasts, stores, system prompt.
  // Fails only when the journal cannot be created.
  static Result<SessionHandle> create(SessionInputs inputs);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // ---- Journal and live stream ------------------------------------------

  // Stamps, writes and flushes one entry, then broadcasts it.
  boost::asio::awaitable<Result<fs::Entry>> append_entry(fs::EntryKind kind);
  // The same; `written` runs once the line is on disk, before anyone is told.
  boost::asio::awaitable<Result<fs::Entry>> append_entry(fs::EntryKind kind, std::function<void()> written);
  // Publishes a live event; an `agent_provider_status` is also remembered.
  void emit_live(LiveEvent event);

  broadcast::Receiver<Published<fs::Entry>> subscribe() const { return journal_tx_.subscribe(); }
  broadcast::Receiver<Published<LiveEvent>> subscribe_live() const { return live_tx_.subscribe(); }
  // The journal receivers that exist now.
  std::size_t client_count() const { return journal_tx_.receiver_count(); }
  // The whole journal file; a failure to read it is logged and gives none.
  std::vector<fs::Entry> read_all() const;
  // How many entries read_all would give, read one at a time.
  std::size_t count_entries() const;
  std::chrono::nanoseconds uptime() const;

  // ---- Provider ------------------------------------------------------------

  std::shared_ptr<agent::Provider> provider() const;
  void disable_provider();
  std::optional<LiveEvent> current_provider_status() const;

  // ---- Runs -----------------------------------------------------------------

  // Runs one cell on the kernel and journals it: `cell_exec` when it
  // finished, `cell_aborted` when its time limit passed, the kernel is gone
  // (at once: it is not restarted) or the daemon shut down.
  boost::asio::awaitable<Result<CellOutcome>> cell_run(std::string cell_id, std::string language, std::string code);
  // The same; `ended` runs once the entry that ends the cell is written and
  // before it is broadcast, so that the caller can free the run slot before
  // any client learns that the cell is over (and sends the next one).
  boost::asio::awaitable<Result<CellOutcome>> cell_run(std::string cell_id, std::string language, std::string code,
                                                       std::function<void()> ended);
  // Runs one script for the agent and journals it.
  boost::asio::awaitable<Result<ScriptOutcome>> script_run(std::filesystem::path path_to_run,
                                                           std::string path_to_record,
                                                           std::vector<std::string> args,
                                                           std::chrono::seconds limit);
  // Replaces the text of a pending plan approval and writes it to plan.md;
  // false when no such approval is pending or the write failed.
  bool edit_pending_plan(const std::string& request_id, const std::string& content);

  // Ends the cell runs still going with `cell_aborted` "daemon shut down",
  // waiting at most `limit` for them to be journalled.
  boost::asio::awaitable<void> abort_runs_for_shutdown(std::chrono::milliseconds limit);
  // Stops the script still running with its stop sequence, then waits at
  // most `limit` for its run to journal its end. A script started after
  // the shutdown began is stopped by its run at once.
  boost::asio::awaitable<void> stop_scripts_for_shutdown(std::chrono::milliseconds limit);

  // ---- Shared state (read directly by the dispatcher, runs and tools) -------

  // The run time's worker pool, where runs and connections are spawned.
  const boost::asio::any_io_executor pool;
  const fs::SessionId session_id;
  const fs::WorkspacePaths paths;
  const std::filesystem::path journal_path;
  const std::shared_ptr<kernel::KernelHandle> kernel;
  const std::shared_ptr<permissions::PermissionStore> permissions;
  const std::shared_ptr<permissions::AutonomyCell> autonomy;
  const std::shared_ptr<permissions::Prompter> prompter;
  const std::shared_ptr<files::ReadCache> read_cache;
  const std::shared_ptr<snapshots::Snapshots> snapshots;
  const std::shared_ptr<plans::PlanStore> plan_store;
  const std::shared_ptr<backlog::BacklogStore> backlog_store;
  const std::shared_ptr<git::GitRepo> git;
  const std::shared_ptr<const config::MoxelConfig> config;
  const std::shared_ptr<const std::string> system_prompt;
  const std::filesystem::path python;
  const std::chrono::steady_clock::time_point started;

  // ---- Changing state, each part guarded by its own type --------------------

  // Beside `prompter`, which joins a waiting tool to its answer: the
  // questions still open, sent again to a client that subscribes so it can
  // answer them, and the plans waiting for approval. An emitted
  // `permission_pending` opens a question, `permission_resolved` closes it.
  OpenQuestions questions;
  // Admits one cell or script at a time: taken by whoever starts a run.
  RunFlag run_busy;
  // The agent run in flight and its cancel signal.
  AgentSlot agent_slot;
  // The script now running; set and cleared by script_run.
  ScriptSlot current_script;

  std::atomic<std::uint64_t> next_client_id{0};
  std::atomic<std::uint64_t> plan_version{0};

 private:
  Session(SessionInputs&& inputs, fs::JournalWriter writer, std::string prompt, std::uint64_t first_plan_version);

  std::uint64_t next_seq() { return seq_.fetch_add(1, std::memory_order_relaxed); }

  // The configured limits with their defaults.
  std::uint64_t stdout_cap() const;

  AsyncMutex journal_mutex_;
  fs::JournalWriter journal_;  // guarded by journal_mutex_
  std::atomic<std::uint64_t> seq_{0};
  broadcast::Sender<Published<fs::Entry>> journal_tx_{kBroadcastCapacity, kJournalBroadcastBytes};
  broadcast::Sender<Published<LiveEvent>> live_tx_{kBroadcastCapacity};

  mutable std::mutex provider_mutex_;  // guards provider_ and last_status_
  std::shared_ptr<agent::Provider> provider_;
  std::optional<LiveEvent> last_status_;

  // Cell runs in progress and the shutdown that ends them.
  Notify shutdown_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> cell_runs_{0};
  Notify cell_runs_changed_;
};

}  // namespace moxel::core
