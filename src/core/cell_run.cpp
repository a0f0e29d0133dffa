// Session::cell_run: one cell on the session's kernel, journalled as
// `cell_started` and then `cell_exec` (finished) or `cell_aborted` (time
// limit, a kernel that is gone, daemon shutdown). Every live chunk of the
// cell is emitted before the entry that ends it.
//
// The kernel's envelopes reach the run whole: rather than drop one, the
// kernel handle waits for the run to take them, so the loop below keeps
// reading until the cell ends, and waits on nothing else meanwhile.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "core/run_output.h"
#include "core/session.h"
#include "kernel/handle.h"
#include "util/log.h"
#include "util/task.h"

namespace moxel::core {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "moxel::core";

// The pictures one cell_exec keeps whole, in encoded bytes: the entry must
// stay well within the journal's line limit. Later pictures are recorded by
// type and size only.
constexpr std::size_t kDisplayBudgetBytes = std::size_t{16} << 20;

// now + seconds, or none when the sum cannot be represented (no limit).
std::optional<Clock::time_point> deadline_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(seconds);
}

std::string kernel_gone_reason(std::string_view how) {
  return fmt::format("kernel is not running ({}); restart the daemon", how);
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// What the receive loop collects besides the output.
struct CellResult {
  std::optional<fs::ResultValue> result;
  std::optional<nlohmann::json> introspection;
  std::vector<fs::Display> displays;
  std::size_t display_bytes = 0;
  std::optional<std::string> error;

  void add_display(fs::Display d) {
    if (d.data && d.data->size() > kDisplayBudgetBytes - display_bytes) {
      if (!d.bytes) d.bytes = d.data->size();
      d.data.reset();
      d.truncated = true;
    }
    if (d.data) display_bytes += d.data->size();
    displays.push_back(std::move(d));
  }
};

}  // namespace

net::awaitable<Result<CellOutcome>> Session::cell_run(std::string cell_id, std::string language, std::string code) {
  std::function<void()> nothing;
  co_return co_await cell_run(std::move(cell_id), std::move(language), std::move(code), std::move(nothing));
}

net::awaitable<Result<CellOutcome>> Session::cell_run(std::string cell_id, std::string language, std::string code,
                                                      std::function<void()> ended) {
  // Records are converted to their variant in named locals throughout: g++ 12
  // double-destroys a temporary converted inside a co_await expression.
  fs::EntryKind start = fs::kind::CellStarted{cell_id, language, code};
  auto started_entry = co_await append_entry(std::move(start));
  if (!started_entry) co_return fail(started_entry.error());

  // Counted from here, so a shutdown can wait for this run to journal its end.
  cell_runs_.fetch_add(1);
  struct Uncount {
    Session* self;
    ~Uncount() {
      self->cell_runs_.fetch_sub(1);
      self->cell_runs_changed_.notify_waiters();
    }
  } uncount{this};

  // A kernel that has gone is not restarted: a cell for it ends at once.
  std::optional<std::string> refused;
  if (auto how = kernel->gone()) refused = kernel_gone_reason(*how);
  auto rx = kernel->subscribe();
  if (!refused) {
    kernel::KernelCommand run = kernel::command::Run{cell_id, code};
    if (auto sent = co_await kernel->send_kernel_command(std::move(run)); !sent) {
      refused = kernel_gone_reason(kernel->gone().value_or("its command channel closed"));
    }
  }

  const std::uint64_t limit = config->agent.cell_timeout_s.value_or(kDefaultCellTimeoutS);
  const auto deadline = deadline_after(limit);
  RunOutput output(stdout_cap());
  CellResult collected;

  auto emit = [&](RunOutput::Batch batch) {
    if (batch.stream == RunOutput::Stream::Out) {
      emit_live(live::CellStdout{cell_id, std::move(batch.chunk)});
    } else {
      emit_live(live::CellStderr{cell_id, std::move(batch.chunk)});
    }
  };

  enum class Ending { Done, TimedOut, ChannelClosed, Shutdown, KernelGone };
  Ending ending = refused ? Ending::KernelGone : Ending::Done;
  std::optional<kernel::envelope::Done> done;
  bool started = false;

  while (!done && !refused) {
    const auto shutdown_ticket = shutdown_.prepare();
    if (shutting_down_.load()) {
      ending = Ending::Shutdown;
      break;
    }
    auto got = rx.try_recv();
    if (std::holds_alternative<fanout::Empty>(got)) {
      const auto wake = earliest(deadline, output.flush_deadline());
      if (!wake || Clock::now() < *wake) {
        auto ready = rx.ready();
        auto stop = shutdown_.wait(shutdown_ticket);
        if (wake) {
          auto sleep = sleep_until(*wake);
          auto race = std::move(ready) || std::move(sleep) || std::move(stop);
          co_await std::move(race);
        } else {
          auto race = std::move(ready) || std::move(stop);
          co_await std::move(race);
        }
        continue;
      }
      if (deadline && Clock::now() >= *deadline) {
        ending = Ending::TimedOut;
        break;
      }
      output.flush(emit);
      continue;
    }
    if (std::holds_alternative<fanout::Closed>(got)) {
      // The handle keeps a sender for its life; a close means it is gone.
      ending = Ending::ChannelClosed;
      break;
    }
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, kernel::envelope::Ready> || std::is_same_v<E, kernel::envelope::Diagnostic>) {
            return;
          } else {
            if (e.cell_id != cell_id) return;
            if constexpr (std::is_same_v<E, kernel::envelope::Started>) {
              started = true;
            } else if constexpr (std::is_same_v<E, kernel::envelope::Stdout>) {
              if (auto batch = output.push_owned(RunOutput::Stream::Out, std::move(e.data))) emit(std::move(*batch));
            } else if constexpr (std::is_same_v<E, kernel::envelope::Stderr>) {
              if (auto batch = output.push_owned(RunOutput::Stream::Err, std::move(e.data))) emit(std::move(*batch));
            } else if constexpr (std::is_same_v<E, kernel::envelope::Return>) {
              collected.result = fs::ResultValue{e.result.type,         e.result.title,
                                                      e.result.preview,      e.result.preview_truncated,
                                                      e.result.bytes_estimate, std::nullopt};
              collected.introspection = e.introspection && !e.introspection->is_null()
                                            ? e.introspection
                                            : std::optional<nlohmann::json>{};
            } else if constexpr (std::is_same_v<E, kernel::envelope::Display>) {
              collected.add_display(
                  fs::Display{e.mime, std::move(e.data), e.bytes, e.width, e.height, e.truncated});
            } else if constexpr (std::is_same_v<E, kernel::envelope::Error>) {
              collected.error = e.data;
            } else if constexpr (std::is_same_v<E, kernel::envelope::Done>) {
              done = e;
            }
          }
        },
        std::get<kernel::KernelEnvelope>(got));
  }
  // The kernel died before it took the cell (the handle answers such a cell
  // with a done of its own): the cell never ran.
  if (done && !started) {
    if (auto how = kernel->gone()) {
      done.reset();
      refused = kernel_gone_reason(*how);
      ending = Ending::KernelGone;
    }
  }

  if (!done) {
    std::string reason;
    CellAborted why;
    if (ending == Ending::TimedOut) {
      log::event(log::Level::Warn, kTarget, "cell_run timed out", {{"cell_id", cell_id}});
      kernel::KernelCommand cancel = kernel::command::Cancel{cell_id};
      (void)co_await kernel->send_kernel_command(std::move(cancel));
      (void)kernel->interrupt();
      reason = fmt::format("timeout after {}s", limit);
      why = CellAborted{CellAborted::Why::TimedOut, limit, reason};
    } else if (ending == Ending::ChannelClosed) {
      reason = "kernel channel closed";
      why = CellAborted{CellAborted::Why::KernelGone, 0, reason};
    } else if (ending == Ending::KernelGone) {
      reason = *refused;
      why = CellAborted{CellAborted::Why::KernelGone, 0, reason};
    } else {
      reason = "daemon shut down";
      why = CellAborted{CellAborted::Why::Shutdown, 0, reason};
    }
    output.flush(emit);
    fs::EntryKind end = fs::kind::CellAborted{cell_id, std::move(reason)};
    auto aborted = co_await append_entry(std::move(end), std::move(ended));
    if (!aborted) co_return fail(aborted.error());
    co_return CellOutcome{why};
  }

  output.flush(emit);
  fs::CellEnvelope envelope;
  envelope.status = done->status;
  envelope.stdout_text = output.finalize_stdout();
  envelope.stderr_text = output.finalize_stderr();
  if (collected.error) {
    envelope.stderr_text =
        envelope.stderr_text.empty() ? *collected.error : envelope.stderr_text + "\n" + *collected.error;
  }
  envelope.duration_ms = done->duration_ms;
  envelope.result = std::move(collected.result);
  envelope.introspection = std::move(collected.introspection);
  envelope.displays = std::move(collected.displays);

  fs::EntryKind end = fs::kind::CellExec{cell_id, language, code, envelope};
  auto exec = co_await append_entry(std::move(end), ended);
  if (!exec) {
    // Still end the cell for every client (the journal refused the whole
    // record, for example a line over its limit), then report the failure.
    auto error = exec.error().context("journal cell_exec");
    fs::EntryKind instead =
        fs::kind::CellAborted{cell_id, "result could not be journalled: " + exec.error().chain_text()};
    (void)co_await append_entry(std::move(instead), std::move(ended));
    co_return fail(std::move(error));
  }
  co_return CellOutcome{CellFinished{std::move(envelope), exec->id}};
}

net::awaitable<void> Session::abort_runs_for_shutdown(std::chrono::milliseconds limit) {
  shutting_down_.store(true);
  shutdown_.notify_waiters();
  const auto until = Clock::now() + limit;
  while (cell_runs_.load() > 0 && Clock::now() < until) {
    const auto ticket = cell_runs_changed_.prepare();
    if (cell_runs_.load() == 0) break;
    auto changed = cell_runs_changed_.wait(ticket);
    auto sleep = sleep_until(until);
    auto race = std::move(changed) || std::move(sleep);
    co_await std::move(race);
  }
}

}  // namespace moxel::core
