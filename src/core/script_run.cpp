// Session::script_run: one Python script for the agent, journalled as
// `script_started` and then `script_exec` (or `script_aborted` when its
// channel broke). While it runs, `current_script` points at it so that a
// client's `script_cancel` can stop it.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/run_output.h"
#include "core/session.h"
#include "scripts/handle.h"
#include "util/log.h"
#include "util/task.h"

namespace moxel::core {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "moxel::core";
// After the script's exit, how long its output may take to reach its end,
// and then how long what holds it open gets after SIGTERM.
constexpr auto kLeftoverGrace = 1000ms;

using scripts::ScriptEnvelope;
namespace envelope = scripts::script_envelope;

}  // namespace

net::awaitable<Result<ScriptOutcome>> Session::script_run(std::filesystem::path path_to_run,
                                                          std::string path_to_record, std::vector<std::string> args,
                                                          std::chrono::seconds limit) {
  std::string script = path_to_run.string();
  auto spawned = co_await scripts::ScriptHandle::spawn(python, paths.root, std::move(script), args);
  if (!spawned) co_return fail(spawned.error());
  auto handle = std::move(spawned->first);
  auto rx = std::move(spawned->second);
  const std::string script_id = handle->script_id();

  // Records are converted to their variant in named locals: g++ 12
  // double-destroys a temporary converted inside a co_await expression.
  fs::EntryKind start = fs::kind::ScriptStarted{script_id, path_to_record, args};
  auto started_entry = co_await append_entry(std::move(start));
  if (!started_entry) {
    // Nobody would ever stop a script the journal does not know of.
    co_await handle->shutdown();
    co_return fail(started_entry.error());
  }

  co_await current_script.set(handle);
  auto clear_current = [this]() -> net::awaitable<void> { co_await current_script.clear(); };
  // Set after the slot: a shutdown either finds this script there or is seen
  // here.
  if (shutting_down_.load()) co_await handle->shutdown();

  std::shared_ptr<Notify> cancel = co_await agent_slot.cancel_signal();

  RunOutput output(stdout_cap());
  auto emit = [&](RunOutput::Batch batch) {
    if (batch.stream == RunOutput::Stream::Out) {
      emit_live(live::ScriptStdout{script_id, std::move(batch.chunk)});
    } else {
      emit_live(live::ScriptStderr{script_id, std::move(batch.chunk)});
    }
  };
  // A chunk goes to its stream; an exit is handed back.
  auto handle_envelope = [&](ScriptEnvelope& e) -> std::optional<envelope::Exit> {
    if (auto* out = std::get_if<envelope::Stdout>(&e)) {
      if (auto batch = output.push(RunOutput::Stream::Out, out->chunk)) emit(std::move(*batch));
    } else if (auto* err = std::get_if<envelope::Stderr>(&e)) {
      if (auto batch = output.push(RunOutput::Stream::Err, err->chunk)) emit(std::move(*batch));
    } else {
      return std::get<envelope::Exit>(e);
    }
    return std::nullopt;
  };

  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<envelope::Exit> exit;
  bool channel_closed = false;

  // One ticket for the whole run: a cancel given while output is handled
  // between waits is still seen by the next wait.
  const auto cancel_ticket = cancel ? cancel->prepare() : Notify::Ticket{};
  while (!exit && !channel_closed) {
    auto got = rx.try_recv();
    if (auto* e = std::get_if<ScriptEnvelope>(&got)) {
      exit = handle_envelope(*e);
      continue;
    }
    if (auto* lag = std::get_if<broadcast::Lagged>(&got)) {
      log::event(log::Level::Warn, kTarget, "session lagged on script envelopes",
                 {{"skipped", std::to_string(lag->skipped)}});
      continue;
    }
    if (std::holds_alternative<broadcast::Closed>(got)) {
      channel_closed = true;
      break;
    }
    const auto now = Clock::now();
    if (const auto flush_at = output.flush_deadline(); flush_at && now >= *flush_at) {
      output.flush(emit);
      continue;
    }
    if (now >= deadline) {
      timed_out = true;
      co_await handle->shutdown();
      // Past the deadline every idle pass stops the script again, which
      // returns at once once it is gone; wait for its messages meanwhile.
      auto ready = rx.ready();
      auto sleep = sleep_for(100ms);
      auto race = std::move(ready) || std::move(sleep);
      co_await std::move(race);
      continue;
    }
    auto wake = deadline;
    if (const auto flush_at = output.flush_deadline()) wake = std::min(wake, *flush_at);
    auto ready = rx.ready();
    auto sleep = sleep_until(wake);
    if (cancel && !cancelled) {
      auto cancelled_wait = cancel->wait(cancel_ticket);
      auto race = std::move(ready) || std::move(sleep) || std::move(cancelled_wait);
      auto which = co_await std::move(race);
      if (which.index() == 2) {
        cancelled = true;
        co_await handle->shutdown();
      }
    } else {
      auto race = std::move(ready) || std::move(sleep);
      co_await std::move(race);
    }
  }

  output.flush(emit);
  if (channel_closed) {
    fs::EntryKind end = fs::kind::ScriptAborted{script_id, "supervisor channel closed"};
    auto aborted = co_await append_entry(std::move(end));
    co_await clear_current();
    if (!aborted) co_return fail(aborted.error());
    co_return ScriptOutcome{ScriptGone{}};
  }

  // A process the script left behind may hold its output open: it gets a
  // short grace, then what is left of the script's group is stopped, so the
  // run (and the run slot) is not held for that process's life.
  co_await handle->finish(kLeftoverGrace);
  for (;;) {
    auto got = rx.try_recv();
    auto* e = std::get_if<ScriptEnvelope>(&got);
    if (!e) break;
    (void)handle_envelope(*e);
  }
  output.flush(emit);

  fs::ScriptEnvelopeRecord record;
  record.status = timed_out ? fs::ScriptStatus::TimedOut : cancelled ? fs::ScriptStatus::Aborted : exit->status;
  record.exit_code = exit->exit_code;
  record.stdout_text = output.finalize_stdout();
  record.stderr_text = output.finalize_stderr();
  record.duration_ms = exit->duration_ms;

  fs::EntryKind end = fs::kind::ScriptExec{script_id, path_to_record, args, record};
  auto exec = co_await append_entry(std::move(end));
  co_await clear_current();
  if (!exec) co_return fail(exec.error());
  co_return ScriptOutcome{ScriptFinished{std::move(record), exec->id}};
}

net::awaitable<void> Session::stop_scripts_for_shutdown(std::chrono::milliseconds limit) {
  auto script = co_await current_script.get();
  if (!script) co_return;
  co_await script->shutdown();
  co_await current_script.wait_gone(script, Clock::now() + limit);
}

}  // namespace moxel::core
