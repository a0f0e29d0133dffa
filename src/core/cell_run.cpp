// Session::cell_run: one cell on the session's kernel, journalled as
// `cell_started` and then `cell_exec` (finished) or `cell_aborted` (time
// limit, a kernel that is gone, daemon shutdown). Every live chunk of the
// cell is emitted before the entry that ends it.
//
// The kernel's envelopes reach the run whole: rather than drop one, the
// kernel handle waits for the run to take them, so the receive phase keeps
// reading until the cell ends, and waits on nothing else meanwhile.

#include <fmt/format.h>

#include "core/run_output.h"
#include "core/run_receive.h"
#include "core/session.h"
#include "kernel/handle.h"
#include "util/log.h"

namespace moxel::core {

namespace net = boost::asio;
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

// What the receive loop collects besides the output.
struct CellResult {
  std::optional<fs::ResultValue> result;
  std::optional<nlohmann::json> introspection;
  std::vector<fs::Display> displays;
  std::size_t display_bytes = 0;
  std::optional<std::string> error;
  std::optional<kernel::envelope::Done> done;
  bool started = false;

  void add_display(kernel::envelope::Display& e) {
    fs::Display d{e.mime, std::nullopt, e.bytes, e.width, e.height, e.truncated};
    if (e.data && e.data->size() > kDisplayBudgetBytes - display_bytes) {
      if (!d.bytes) d.bytes = e.data->size();
      d.truncated = true;
    } else if (e.data) {
      display_bytes += e.data->size();
      d.data = std::move(e.data);
    }
    displays.push_back(std::move(d));
  }
};

// One cell from its `cell_started` entry on, in three phases: start (hand
// the cell to the kernel), receive, and the entry that ends it. Records are
// converted to their variant in named locals throughout (see util/task.h).
class CellRun {
 public:
  CellRun(Session& s, std::string cell_id, std::string language, std::string code, std::function<void()> ended,
          std::uint64_t stdout_cap)
      : s_(s),
        cell_id_(std::move(cell_id)),
        language_(std::move(language)),
        code_(std::move(code)),
        ended_(std::move(ended)),
        output_(stdout_cap),
        emit_([this](RunOutput::Batch batch) {
          if (batch.stream == RunOutput::Stream::Out) {
            s_.emit_live(live::CellStdout{cell_id_, std::move(batch.chunk)});
          } else {
            s_.emit_live(live::CellStderr{cell_id_, std::move(batch.chunk)});
          }
        }) {}

  // Hands the cell to the kernel; gives why it cannot run, if it cannot. A
  // kernel that has gone is not restarted: a cell for it ends at once.
  net::awaitable<std::optional<std::string>> start() {
    if (auto how = s_.kernel->gone()) co_return kernel_gone_reason(*how);
    kernel::KernelCommand run = kernel::command::Run{cell_id_, code_};
    if (auto sent = co_await s_.kernel->send_kernel_command(std::move(run)); !sent) {
      co_return kernel_gone_reason(s_.kernel->gone().value_or("its command channel closed"));
    }
    co_return std::nullopt;
  }

  // Receives until the cell's done, or another end of the loop.
  net::awaitable<ReceiveEnd> receive(fanout::Receiver<kernel::KernelEnvelope>& rx,
                                     std::optional<Clock::time_point> deadline, const RunStop& stop) {
    auto source = run_source(rx, [this](kernel::KernelEnvelope& e) { return take(e); });
    co_return co_await receive_run(source, output_, emit_, deadline, stop);
  }

  // The kernel died before it took the cell (the handle answers such a cell
  // with a done of its own): the cell never ran.
  std::optional<std::string> never_ran() const {
    if (collected_.done && !collected_.started) {
      if (auto how = s_.kernel->gone()) return kernel_gone_reason(*how);
    }
    return std::nullopt;
  }

  // Ends the cell with `cell_aborted`.
  net::awaitable<Result<CellOutcome>> abort(CellAborted why) {
    output_.flush(emit_);
    fs::EntryKind end = fs::kind::CellAborted{cell_id_, why.reason};
    auto aborted = co_await s_.append_entry(std::move(end), std::move(ended_));
    if (!aborted) co_return fail(aborted.error());
    co_return CellOutcome{std::move(why)};
  }

  // Ends the cell with `cell_exec`, after its done.
  net::awaitable<Result<CellOutcome>> finish() {
    output_.flush(emit_);
    fs::CellEnvelope envelope;
    envelope.status = collected_.done->status;
    envelope.stdout_text = output_.finalize_stdout();
    envelope.stderr_text = output_.finalize_stderr();
    if (collected_.error) {
      envelope.stderr_text =
          envelope.stderr_text.empty() ? *collected_.error : envelope.stderr_text + "\n" + *collected_.error;
    }
    envelope.duration_ms = collected_.done->duration_ms;
    envelope.result = std::move(collected_.result);
    envelope.introspection = std::move(collected_.introspection);
    envelope.displays = std::move(collected_.displays);

    fs::EntryKind end = fs::kind::CellExec{cell_id_, language_, code_, envelope};
    auto exec = co_await s_.append_entry(std::move(end), ended_);
    if (!exec) {
      // Still end the cell for every client (the journal refused the whole
      // record, for example a line over its limit), then report the failure.
      auto error = exec.error().context("journal cell_exec");
      fs::EntryKind instead =
          fs::kind::CellAborted{cell_id_, "result could not be journalled: " + exec.error().chain_text()};
      (void)co_await s_.append_entry(std::move(instead), std::move(ended_));
      co_return fail(std::move(error));
    }
    co_return CellOutcome{CellFinished{std::move(envelope), exec->id}};
  }

  bool done() const { return collected_.done.has_value(); }
  const std::string& cell_id() const { return cell_id_; }

 private:
  // Takes one envelope of this cell; true on its done.
  bool take(kernel::KernelEnvelope& envelope) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, kernel::envelope::Ready> || std::is_same_v<E, kernel::envelope::Diagnostic>) {
            return;
          } else {
            if (e.cell_id != cell_id_) return;
            if constexpr (std::is_same_v<E, kernel::envelope::Started>) {
              collected_.started = true;
            } else if constexpr (std::is_same_v<E, kernel::envelope::Stdout>) {
              if (auto batch = output_.push_owned(RunOutput::Stream::Out, std::move(e.data))) emit_(std::move(*batch));
            } else if constexpr (std::is_same_v<E, kernel::envelope::Stderr>) {
              if (auto batch = output_.push_owned(RunOutput::Stream::Err, std::move(e.data))) emit_(std::move(*batch));
            } else if constexpr (std::is_same_v<E, kernel::envelope::Return>) {
              collected_.result = fs::ResultValue{e.result.type,         e.result.title,
                                                  e.result.preview,      e.result.preview_truncated,
                                                  e.result.bytes_estimate, std::nullopt};
              collected_.introspection = e.introspection && !e.introspection->is_null()
                                             ? e.introspection
                                             : std::optional<nlohmann::json>{};
            } else if constexpr (std::is_same_v<E, kernel::envelope::Display>) {
              collected_.add_display(e);
            } else if constexpr (std::is_same_v<E, kernel::envelope::Error>) {
              collected_.error = e.data;
            } else if constexpr (std::is_same_v<E, kernel::envelope::Done>) {
              collected_.done = e;
            }
          }
        },
        envelope);
    return collected_.done.has_value();
  }

  Session& s_;
  const std::string cell_id_;
  const std::string language_;
  const std::string code_;
  std::function<void()> ended_;
  RunOutput output_;
  const std::function<void(RunOutput::Batch)> emit_;
  CellResult collected_;
};

}  // namespace

net::awaitable<Result<CellOutcome>> Session::cell_run(std::string cell_id, std::string language, std::string code) {
  std::function<void()> nothing;
  co_return co_await cell_run(std::move(cell_id), std::move(language), std::move(code), std::move(nothing));
}

net::awaitable<Result<CellOutcome>> Session::cell_run(std::string cell_id, std::string language, std::string code,
                                                      std::function<void()> ended) {
  // Named locals (see util/task.h).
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

  CellRun run(*this, std::move(cell_id), std::move(language), std::move(code), std::move(ended), stdout_cap());
  auto rx = kernel->subscribe();
  std::optional<std::string> refused = co_await run.start();
  const std::uint64_t limit = config->agent.cell_timeout_s.value_or(kDefaultCellTimeoutS);
  ReceiveEnd end = ReceiveEnd::Finished;
  if (!refused) {
    const auto deadline = deadline_after(limit);
    const RunStop shutdown{&shutdown_, shutdown_.prepare(), &shutting_down_, true};
    end = co_await run.receive(rx, deadline, shutdown);
    refused = run.never_ran();
  }
  if (!refused && run.done()) co_return co_await run.finish();

  CellAborted why;
  if (refused) {
    why = CellAborted{CellAborted::Why::KernelGone, 0, std::move(*refused)};
  } else if (end == ReceiveEnd::DeadlinePassed) {
    log::event(log::Level::Warn, kTarget, "cell_run timed out", {{"cell_id", run.cell_id()}});
    kernel::KernelCommand cancel = kernel::command::Cancel{run.cell_id()};
    (void)co_await kernel->send_kernel_command(std::move(cancel));
    (void)kernel->interrupt();
    why = CellAborted{CellAborted::Why::TimedOut, limit, fmt::format("timeout after {}s", limit)};
  } else if (end == ReceiveEnd::Closed) {
    // The handle keeps a sender for its life; a close means it is gone.
    why = CellAborted{CellAborted::Why::KernelGone, 0, "kernel channel closed"};
  } else {
    why = CellAborted{CellAborted::Why::Shutdown, 0, "daemon shut down"};
  }
  co_return co_await run.abort(std::move(why));
}

net::awaitable<void> Session::abort_runs_for_shutdown(std::chrono::milliseconds limit) {
  shutting_down_.store(true);
  shutdown_.notify_waiters();
  const auto until = Clock::now() + limit;
  (void)co_await cell_runs_changed_.wait_until([this] { return cell_runs_.load() == 0; }, until);
}

}  // namespace moxel::core
