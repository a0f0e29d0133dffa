/*
 * Builds the session and carries its journal and live broadcasts. create scans plan.md and the
 * journal for the highest plan version before constructing. append_entry builds the entry, writes
 * it under the journal lock, takes a sequence number there, runs its callback and then broadcasts.
 * emit_live first updates the remembered provider status or the open questions, then sends with a
 * number from the same counter. The journal is also read back from its file, either whole or
 * counted one entry at a time.
 */
#include "core/session.h"

#include <fmt/format.h>

#include "agent/provider/provider.h"
#include "kernel/handle.h"
#include "permissions/prompt.h"
#include "plans/parse.h"
#include "scripts/handle.h"
#include "util/log.h"

namespace moxel::core {

namespace {

constexpr std::string_view kTarget = "moxel::core";

}  // namespace

Result<SessionHandle> Session::create(SessionInputs inputs) {
  auto writer = fs::JournalWriter::for_session(inputs.paths, inputs.session_id);
  if (!writer) return fail(writer.error());

  // A plan already on disk (a resumed session) has taken version 1, and a
  // resumed session goes on from the highest version its journal holds, so
  // two plans of one session never share a number.
  const auto session_dir = inputs.paths.session_dir(inputs.session_id.text());
  std::uint64_t first_plan_version = 0;
  {
    plans::PlanStore probe(session_dir / "plan.md");
    // A plan.md with a goal or steps counts as version 1. Journal entries `plan_created` at
    // versions 1 and 3 then raise it to 3.
    if (auto loaded = probe.load(); loaded && (!loaded->document.goal.empty() || !loaded->document.steps.empty())) {
      first_plan_version = 1;
    }
  }
  if (auto reader = fs::JournalReader::open(writer->path())) {
    for (;;) {
      auto entry = reader->next();
      // A read error and the journal's end both stop the scan, which keeps the highest version
      // found up to there.
      if (!entry || !*entry) break;
      if (const auto* created = std::get_if<fs::kind::PlanCreated>(&(*entry)->kind)) {
        first_plan_version = std::max<std::uint64_t>(first_plan_version, created->version);
      }
    }
  }
  std::string prompt = std::move(inputs.system_prompt);
  // Plain new, since the constructor is private and std::make_shared could not call it.
  return SessionHandle(new Session(std::move(inputs), std::move(*writer), std::move(prompt), first_plan_version));
}

Session::Session(SessionInputs&& in, fs::JournalWriter writer, std::string prompt, std::uint64_t first_plan_version)
    : pool(std::move(in.pool)),
      session_id(in.session_id),
      paths(in.paths),
      journal_path(writer.path()),
      kernel(std::move(in.kernel)),
      permissions(std::move(in.permissions)),
      autonomy(std::move(in.autonomy)),
      prompter(std::make_shared<permissions::Prompter>()),
      read_cache(std::make_shared<files::ReadCache>()),
      snapshots(std::make_shared<snapshots::Snapshots>(paths.session_dir(session_id.text()) / "snapshots")),
      plan_store(std::make_shared<plans::PlanStore>(paths.session_dir(session_id.text()) / "plan.md",
                                                    plans::store_io::Access::Private)),
      backlog_store(std::make_shared<backlog::BacklogStore>(paths.root / "backlog.md")),
      git(std::make_shared<git::GitRepo>(paths.root)),
      config(std::move(in.config)),
      system_prompt(std::make_shared<const std::string>(std::move(prompt))),
      python(std::move(in.python)),
      started(std::chrono::steady_clock::now()),
      plan_version(first_plan_version),
      journal_(std::move(writer)),
      provider_(std::move(in.provider)) {
  // Load both documents once so the first welcome is served from the cache;
  // a failure here is no failure of the session.
  (void)plan_store->load();
  (void)backlog_store->load();
}

Session::~Session() = default;

boost::asio::awaitable<Result<fs::Entry>> Session::append_entry(fs::EntryKind kind) {
  std::function<void()> nothing;
  // The empty function is skipped by the other overload's `if (written)`.
  co_return co_await append_entry(std::move(kind), std::move(nothing));
}

boost::asio::awaitable<Result<fs::Entry>> Session::append_entry(fs::EntryKind kind, std::function<void()> written) {
  auto entry = fs::Entry::make(std::move(kind));
  // An entry that cannot be built fails before the lock, so nothing is written or numbered.
  if (!entry) co_return fail(entry.error());
  std::uint64_t seq;
  std::size_t bytes;
  {
    auto guard = co_await journal_mutex_.lock();
    auto appended = journal_.append(*entry);
    // A failed write returns before a number is taken, so the sequence has no gap and nothing is
    // broadcast.
    if (!appended) co_return fail(appended.error());
    bytes = *appended;
    // Taken under the lock: entries are published in the journal's order.
    seq = next_seq();
  }
  // Runs outside the journal lock, after the line is written and before any receiver can see it.
  if (written) written();
  // The broadcast gets a copy of the entry; the original goes back to the caller.
  journal_tx_.send(Published<fs::Entry>{seq, *entry}, bytes);
  co_return std::move(*entry);
}

void Session::emit_live(LiveEvent event) {
  if (std::holds_alternative<live::AgentProviderStatus>(event)) {
    // Remembered under provider_mutex_ so current_provider_status gives the latest status.
    std::lock_guard lock(provider_mutex_);
    last_status_ = event;
  } else if (const auto* pending = std::get_if<live::PermissionPending>(&event)) {
    // The question list changes before the send, so a client that subscribes after this sees the
    // question in the list.
    questions.open(*pending);
  } else if (const auto* resolved = std::get_if<live::PermissionResolved>(&event)) {
    questions.close(resolved->request_id);
  }
  live_tx_.send(Published<LiveEvent>{next_seq(), std::move(event)});
}

std::vector<fs::Entry> Session::read_all() const {
  auto entries = fs::read_journal(journal_path);
  if (!entries) {
    log::event(log::Level::Warn, kTarget, "read journal failed; treating as empty",
               {{"error", entries.error().chain_text()}});
    return {};
  }
  return std::move(*entries);
}

std::size_t Session::count_entries() const {
  // Counts while reading, without keeping the entries. An error partway drops the partial count,
  // and the method then gives 0.
  auto counted = [&]() -> Result<std::size_t> {
    auto reader = fs::JournalReader::open(journal_path);
    if (!reader) return fail(reader.error());
    std::size_t count = 0;
    for (;;) {
      auto entry = reader->next();
      if (!entry) return fail(entry.error());
      if (!*entry) return count;
      ++count;
    }
  }();
  if (!counted) {
    log::event(log::Level::Warn, kTarget, "read journal failed; treating as empty",
               {{"error", counted.error().chain_text()}});
    return 0;
  }
  return *counted;
}

std::chrono::nanoseconds Session::uptime() const {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A negative span is clamped to zero.
  return elapsed.count() < 0 ? std::chrono::nanoseconds{0} : elapsed;
}

std::shared_ptr<agent::Provider> Session::provider() const {
  std::lock_guard lock(provider_mutex_);
  // A copy of the shared pointer: a caller keeps its provider even after disable_provider resets
  // the member.
  return provider_;
}

void Session::disable_provider() {
  std::lock_guard lock(provider_mutex_);
  provider_.reset();
}

std::optional<LiveEvent> Session::current_provider_status() const {
  std::lock_guard lock(provider_mutex_);
  return last_status_;
}

std::uint64_t Session::stdout_cap() const { return config->agent.stdout_cap_bytes.value_or(kDefaultStdoutCap); }

bool Session::edit_pending_plan(const std::string& request_id, const std::string& content) {
  // Only a pending plan approval is edited; without one, plan.md is left as it is.
  if (!questions.edit_plan(request_id, content)) return false;
  auto replaced = plan_store->replace_text(content);
  if (!replaced) {
    log::event(log::Level::Warn, kTarget, "plan edit save failed", {{"error", replaced.error().message()}});
    return false;
  }
  // Clients get the document and warnings as parsed by the store's replace.
  emit_live(live::PlanUpdated{std::move(replaced->document), std::move(replaced->warnings)});
  return true;
}

}  // namespace moxel::core
