// Session::script_run: one Python script for the agent, journalled as
// `script_started` and then `script_exec` (or `script_aborted` when its
// channel broke). While it runs, `current_script` points at it so that a
// client's `script_cancel` can stop it.
//
// The script's envelopes reach the run whole: rather than drop one, the
// script's readers wait for the run to take them, and the script waits on
// its pipes with them. So the run keeps taking them whatever else it waits
// for: while it stops the script, and while the output ends after the exit.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/run_output.h"
#include "core/run_receive.h"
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

// What the receive phase found besides the exit (kept by the output):
// whether the channel broke, and whether the script was stopped for its time
// limit or a cancel.
struct ScriptReceived {
  bool channel_closed = false;
  bool timed_out = false;
  bool cancelled = false;
};

// The output side of one script run: each chunk to its stream's capture and
// live batch, and the script's exit.
class ScriptOutput {
 public:
  ScriptOutput(Session& s, std::string script_id, std::uint64_t stdout_cap)
      : output(stdout_cap), emit([&s, id = std::move(script_id)](RunOutput::Batch batch) {
          if (batch.stream == RunOutput::Stream::Out) {
            s.emit_live(live::ScriptStdout{id, std::move(batch.chunk)});
          } else {
            s.emit_live(live::ScriptStderr{id, std::move(batch.chunk)});
          }
        }) {}

  // A chunk goes to its stream; true on the exit.
  bool take(ScriptEnvelope& e) {
    if (auto* out = std::get_if<envelope::Stdout>(&e)) {
      if (auto batch = output.push_owned(RunOutput::Stream::Out, std::move(out->chunk))) emit(std::move(*batch));
    } else if (auto* err = std::get_if<envelope::Stderr>(&e)) {
      if (auto batch = output.push_owned(RunOutput::Stream::Err, std::move(err->chunk))) emit(std::move(*batch));
    } else {
      exit = std::get<envelope::Exit>(e);
      return true;
    }
    return false;
  }

  RunOutput output;
  const std::function<void(RunOutput::Batch)> emit;
  std::optional<envelope::Exit> exit;
};

// Takes the script's envelopes until the channel closes, which it does not
// while the handle exists: for racing against what must not stop the
// readers (they wait for this run).
net::awaitable<void> keep_taking(RunSource& source, ScriptOutput& out) {
  // Named locals (see util/task.h).
  const std::optional<Clock::time_point> no_deadline;
  const RunStop no_stop;
  for (;;) {
    const auto end = co_await receive_run(source, out.output, out.emit, no_deadline, no_stop);
    if (end == ReceiveEnd::Closed) co_return;
  }
}

// The stop sequence, while the envelopes are still taken: the script that
// is being stopped may be waiting for its readers, and they for this run.
// Over once the stop sequence returns or the channel closes.
net::awaitable<void> stop_taking(scripts::ScriptHandle& handle, RunSource& source, ScriptOutput& out) {
  // Named locals (see util/task.h).
  auto stop = handle.shutdown();
  auto take = keep_taking(source, out);
  auto race = std::move(stop) || std::move(take);
  co_await std::move(race);
}

// Receives until the script exits or its channel breaks. Its time limit
// and a cancel stop the script, whose exit is then still awaited.
net::awaitable<ScriptReceived> receive_script(scripts::ScriptHandle& handle, RunSource& source, ScriptOutput& out,
                                              Clock::time_point deadline, const std::shared_ptr<Notify>& cancel) {
  ScriptReceived got;
  // One ticket for the whole run: a cancel given while output is handled
  // between waits is still seen.
  const RunStop cancel_stop{cancel.get(), cancel ? cancel->prepare() : Notify::Ticket{}};
  while (!out.exit) {
    const RunStop stop = got.cancelled ? RunStop{} : cancel_stop;
    const auto end = co_await receive_run(source, out.output, out.emit, deadline, stop);
    if (end == ReceiveEnd::Finished) break;
    if (end == ReceiveEnd::Closed) {
      got.channel_closed = true;
      break;
    }
    if (end == ReceiveEnd::StopAsked) {
      got.cancelled = true;
      co_await stop_taking(handle, source, out);
      continue;
    }
    got.timed_out = true;
    co_await stop_taking(handle, source, out);
    if (out.exit) break;
    // Past the deadline every idle pass stops the script again, which
    // returns at once once it is gone; wait for its messages meanwhile.
    auto ready = source.ready();
    auto sleep = sleep_for(100ms);
    auto race = std::move(ready) || std::move(sleep);
    co_await std::move(race);
  }
  co_return got;
}

}  // namespace

net::awaitable<Result<ScriptOutcome>> Session::script_run(std::filesystem::path path_to_run,
                                                          std::string path_to_record, std::vector<std::string> args,
                                                          std::chrono::seconds limit) {
  // Start: spawn, journal, and take the current-script slot.
  std::string script = path_to_run.string();
  auto spawned = co_await scripts::ScriptHandle::spawn(python, paths.root, std::move(script), args);
  if (!spawned) co_return fail(spawned.error());
  auto handle = std::move(spawned->first);
  auto rx = std::move(spawned->second);
  const std::string script_id = handle->script_id();

  // Named locals (see util/task.h).
  fs::EntryKind start = fs::kind::ScriptStarted{script_id, path_to_record, args};
  auto started_entry = co_await append_entry(std::move(start));
  if (!started_entry) {
    // Nobody would ever stop a script the journal does not know of. Its
    // output is let go first, so that it cannot hold the script.
    {
      auto unread = std::move(rx);
    }
    co_await handle->shutdown();
    co_return fail(started_entry.error());
  }

  ScriptOutput out(*this, script_id, stdout_cap());
  auto source = run_source(rx, [&out](ScriptEnvelope& e) { return out.take(e); });

  co_await current_script.set(handle);
  auto clear_current = [this]() -> net::awaitable<void> { co_await current_script.clear(); };
  // Set after the slot: a shutdown either finds this script there or is seen
  // here.
  if (shutting_down_.load()) co_await stop_taking(*handle, source, out);

  std::shared_ptr<Notify> cancel = co_await agent_slot.cancel_signal();

  // Receive.
  const auto got = co_await receive_script(*handle, source, out, Clock::now() + limit, cancel);

  // End.
  out.output.flush(out.emit);
  if (got.channel_closed) {
    fs::EntryKind end = fs::kind::ScriptAborted{script_id, "supervisor channel closed"};
    auto aborted = co_await append_entry(std::move(end));
    co_await clear_current();
    if (!aborted) co_return fail(aborted.error());
    co_return ScriptOutcome{ScriptGone{}};
  }

  // A process the script left behind may hold its output open: it gets a
  // short grace, then what is left of the script's group is stopped, so the
  // run (and the run slot) is not held for that process's life. Output may
  // follow the exit; it is taken meanwhile, since the readers wait for it.
  {
    auto finish = handle->finish(kLeftoverGrace);
    auto take = keep_taking(source, out);
    auto race = std::move(finish) || std::move(take);
    co_await std::move(race);
  }
  for (;;) {
    auto left = rx.try_recv();
    auto* e = std::get_if<ScriptEnvelope>(&left);
    if (!e) break;
    (void)out.take(*e);
  }
  out.output.flush(out.emit);

  fs::ScriptEnvelopeRecord record;
  record.status = got.timed_out ? fs::ScriptStatus::TimedOut : got.cancelled ? fs::ScriptStatus::Aborted : out.exit->status;
  record.exit_code = out.exit->exit_code;
  record.stdout_text = out.output.finalize_stdout();
  record.stderr_text = out.output.finalize_stderr();
  record.duration_ms = out.exit->duration_ms;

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
