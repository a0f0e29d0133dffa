#include "kernel/handle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "kernel/barrier.h"
#include "kernel/process.h"
#include "util/log.h"
#include "util/mpsc.h"
#include "util/pipe_reader.h"
#include "util/task.h"
#include "util/utf8.h"

namespace moxel::kernel {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "moxel::kernel";
// A `done` whose close barriers do not show up is released once both output
// streams have been silent this long (a barrier lost inside an unterminated
// line, say), or at the latest after kHoldLimit.
constexpr auto kQuietWindow = 250ms;
constexpr int kQuietWindows = 2;
constexpr auto kHoldLimit = 10s;
// After the kernel died, how long its readers get to deliver what is left.
constexpr auto kDeathGrace = 500ms;
// The longest protocol line read: room for a display at the runner's 4 MiB
// limit in base64 with plenty to spare. A longer line is dropped whole,
// without being held in memory.
constexpr std::size_t kMaxProtocolLine = 16u << 20;
// Shutdown's bound on waiting for the tasks: a process that a cell started
// may hold the kernel's pipes open for ever.
constexpr auto kTaskJoinLimit = 1s;
// What a receiver of the envelopes may have queued before the readers wait
// for it (besides the count): a few displays at the runner's 4 MiB limit.
constexpr std::size_t kEnvelopeQueueBytes = std::size_t{16} << 20;

// An envelope's weight in a receiver's queue: the text it carries.
std::size_t envelope_weight(const KernelEnvelope& e) {
  constexpr std::size_t kFixed = 64;
  return kFixed + std::visit(
                      [](const auto& v) -> std::size_t {
                        using E = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<E, envelope::Stdout> || std::is_same_v<E, envelope::Stderr> ||
                                      std::is_same_v<E, envelope::Error>) {
                          return v.data.size();
                        } else if constexpr (std::is_same_v<E, envelope::Display>) {
                          return v.data ? v.data->size() : 0;
                        } else if constexpr (std::is_same_v<E, envelope::Return>) {
                          return v.result.preview ? v.result.preview->size() : 0;
                        } else {
                          return 0;
                        }
                      },
                      e);
}

void log_event(log::Level level, std::string_view message, std::initializer_list<log::Field> fields) {
  if (log::enabled(level, kTarget)) log::event(level, kTarget, message, fields);
}

struct InFlight {
  std::string cell_id;
  Clock::time_point started;
};

// "exited with status 1", "killed by signal 9 (Killed)": how the kernel
// ended, as a user is told.
std::string death_text(const ExitStatus& status) {
  if (status.exited()) return fmt::format("exited with status {}", status.code());
  if (status.signaled()) return "killed by " + status.describe();
  return status.describe();
}

}  // namespace

// State shared by the driver tasks (not by the handle's own command sender,
// so that the writer sees the queue close when the handle goes away).
struct Core {
  std::uint32_t pid = 0;
  // Never drops: a receiver that falls behind holds the readers back, and
  // through them the kernel.
  fanout::Sender<KernelEnvelope> env_tx{fanout::Bound{KernelHandle::kEnvelopeCapacity, kEnvelopeQueueBytes},
                                        envelope_weight};
  BarrierTable barriers;

  std::mutex cell_mutex;  // guards inflight, died_at and death
  std::optional<InFlight> inflight;
  std::optional<Clock::time_point> died_at;
  ExitStatus death;

  net::awaitable<void> send(KernelEnvelope e) { co_await env_tx.send(std::move(e)); }

  // The writer is about to hand a cell to the kernel; false when the kernel
  // is already gone (the cell is then to be answered with answer_lost).
  bool begin_cell(const std::string& cell_id) {
    std::lock_guard lock(cell_mutex);
    inflight = InFlight{cell_id, Clock::now()};
    return !died_at.has_value();
  }

  void end_cell(const std::string& cell_id) {
    std::lock_guard lock(cell_mutex);
    if (inflight && inflight->cell_id == cell_id) inflight.reset();
  }

  void mark_dead(ExitStatus how) {
    {
      std::lock_guard lock(cell_mutex);
      died_at = Clock::now();
      death = how;
    }
    barriers.notifier().notify_waiters();
  }

  std::optional<Clock::time_point> dead_since() {
    std::lock_guard lock(cell_mutex);
    return died_at;
  }

  std::optional<ExitStatus> how_it_died() {
    std::lock_guard lock(cell_mutex);
    if (!died_at) return std::nullopt;
    return death;
  }

  std::optional<InFlight> take_inflight() {
    std::lock_guard lock(cell_mutex);
    std::optional<InFlight> cell;
    cell.swap(inflight);
    return cell;
  }

  // Answers a cell the kernel will never finish.
  net::awaitable<void> answer_lost(std::optional<InFlight> cell) {
    if (!cell) co_return;
    const auto status = how_it_died();
    const std::string how = status ? status->describe() : "its input closed";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cell->started).count();
    log_event(log::Level::Warn, "kernel gone during a cell", {{"cell_id", cell->cell_id}, {"how", how}});
    KernelEnvelope error = envelope::Error{cell->cell_id, fmt::format("kernel exited before the cell finished ({})\n", how)};
    co_await send(std::move(error));
    KernelEnvelope done = envelope::Done{cell->cell_id, CellStatus::Error, static_cast<std::uint64_t>(ms)};
    co_await send(std::move(done));
  }
};

struct KernelHandle::Shared {
  std::shared_ptr<Core> core;
  std::optional<mpsc::Sender<KernelCommand>> cmd_tx;
  std::shared_ptr<ChildExit> exit;

  std::mutex child_mutex;  // guards child
  std::optional<ChildProcess> child;
  std::mutex tasks_mutex;  // guards tasks and monitor
  std::vector<TaskHandle> tasks;  // stdin, protocol, stdout, stderr
  std::optional<TaskHandle> monitor;
};

namespace {

std::string strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

net::awaitable<void> stdin_driver(std::shared_ptr<Core> core, mpsc::Receiver<KernelCommand> commands,
                                  std::unique_ptr<PipeStream> input) {
  const std::string pid = std::to_string(core->pid);
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    const auto* run = std::get_if<command::Run>(&*command);
    if (run && !core->begin_cell(run->cell_id)) {
      // Never sent, so no output of it can be on its way.
      co_await core->answer_lost(core->take_inflight());
      break;
    }
    const std::string line = encode_command_line(*command);
    auto written = co_await net::async_write(*input, net::buffer(line), net::as_tuple(net::use_awaitable));
    const auto ec = std::get<0>(written);
    const auto n = std::get<1>(written);
    if (ec || n == 0) {
      log_event(log::Level::Warn, "kernel stdin write failed",
                {{"pid", pid}, {"error", ec ? ec.message() : std::string("wrote no bytes")}});
      // The cell never reached the kernel, so no output of it can follow.
      if (run) co_await core->answer_lost(core->take_inflight());
      break;
    }
    if (std::holds_alternative<command::Shutdown>(*command)) break;
  }
  commands.close();
}

// Holds a `done`, real or made for a dead kernel, until both output streams
// have closed its cell or ended.
net::awaitable<void> hold_done(Core& core, const std::string& cell_id) {
  auto& table = core.barriers;
  const auto held_since = Clock::now();
  int quiet = 0;
  for (;;) {
    const auto ticket = table.notifier().prepare();
    if (table.take_if_complete(cell_id)) co_return;
    const auto now = Clock::now();
    // Output still being handed on is not silence, nor the end of a dead
    // kernel's last output.
    const bool sending = table.sending();
    if (const auto died = core.dead_since(); died && now - *died >= kDeathGrace && !sending) break;
    if (!sending && (now - held_since >= kHoldLimit || quiet >= kQuietWindows)) {
      log_event(log::Level::Warn, "close barrier not seen; releasing done", {{"cell_id", cell_id}});
      break;
    }
    const auto before = table.progress();
    auto race = table.notifier().wait(ticket) || sleep_for(kQuietWindow);
    auto woke = co_await std::move(race);
    if (woke.index() == 1) quiet = table.progress() == before && !table.sending() ? quiet + 1 : 0;
  }
  table.forget(cell_id);
}

net::awaitable<void> protocol_driver(std::shared_ptr<Core> core, std::unique_ptr<PipeStream> pipe) {
  auto on_line = [&core](std::string_view raw) -> net::awaitable<void> {
    if (raw.size() > kMaxProtocolLine) {
      log_event(log::Level::Warn, "kernel protocol line too long; dropping",
                {{"limit", std::to_string(kMaxProtocolLine)}, {"start", utf8::decode_lossy(raw.substr(0, 80))}});
      co_return;
    }
    const std::string text = utf8::decode_lossy(strip_cr(raw));
    auto decoded = decode_envelope_line(text);
    if (!decoded) {
      log_event(log::Level::Debug, "kernel protocol: unparseable", {{"error", decoded.error()}, {"line", text}});
      co_return;
    }
    if (!*decoded) co_return;
    KernelEnvelope envelope = std::move(**decoded);
    if (const auto* done = std::get_if<envelope::Done>(&envelope)) {
      core->end_cell(done->cell_id);
      co_await hold_done(*core, done->cell_id);
    }
    co_await core->send(std::move(envelope));
  };
  LineHandler handler = on_line;  // a named local: see read_lines
  const auto ec = co_await read_lines(*pipe, kMaxProtocolLine + 1, std::move(handler));
  if (ec == net::error::eof) {
    log_event(log::Level::Debug, "kernel protocol EOF", {});
  } else if (ec != net::error::operation_aborted) {
    log_event(log::Level::Warn, "kernel protocol read failed", {{"error", ec.message()}});
  }
}

net::awaitable<void> output_driver(std::shared_ptr<Core> core, OutputStream stream, std::unique_ptr<PipeStream> pipe,
                                   std::string token) {
  OutputRouter router(stream, token);
  // Waiting here until the receivers have room is what makes the kernel
  // wait on its pipe.
  auto send = [&](KernelEnvelope e) -> net::awaitable<void> {
    BarrierTable::Sending busy(core->barriers);
    co_await core->send(std::move(e));
  };
  auto on_line = [&](std::string_view raw) -> net::awaitable<void> {
    auto routed = router.on_line(raw);
    if (routed.batch) co_await send(std::move(*routed.batch));
    if (routed.closed) core->barriers.close(stream, *routed.closed);
  };
  // Each read's lines go out as one envelope.
  auto after_read = [&](std::size_t n) -> net::awaitable<void> {
    if (auto batch = router.take_batch()) co_await send(std::move(*batch));
    core->barriers.add_progress(n);
  };
  LineHandler handler = on_line;  // named locals: see read_lines
  ReadHandler read_done = after_read;
  const auto ec = co_await read_lines(*pipe, kMaxOutputLine + 4, std::move(handler), std::move(read_done));
  const std::string name(stream_name(stream));
  if (ec == net::error::eof) {
    log_event(log::Level::Debug, "kernel output EOF", {{"stream", name}});
  } else if (ec != net::error::operation_aborted) {
    log_event(log::Level::Warn, "kernel output read failed", {{"stream", name}, {"error", ec.message()}});
  }
  core->barriers.stream_ended(stream);
}

// Notices the kernel's death and answers the cell it took with it. What the
// kernel wrote before it died comes first: its last envelopes (the protocol
// reader's end), then its last output (the same hold as a real `done`),
// both bounded, since a process the cell started may keep a pipe open.
net::awaitable<void> exit_monitor(std::shared_ptr<Core> core, std::shared_ptr<ChildExit> exit, TaskHandle protocol) {
  const ExitStatus status = co_await exit->wait();
  log_event(log::Level::Debug, "kernel process ended", {{"pid", std::to_string(core->pid)}, {"status", status.describe()}});
  core->mark_dead(status);
  co_await protocol.join_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDeathGrace));
  auto cell = core->take_inflight();
  if (!cell) co_return;
  co_await hold_done(*core, cell->cell_id);
  co_await core->answer_lost(std::move(cell));
}

// Waits for Ready and keeps it in `ready`, where it survives the race being
// decided for the protocol reader's end in the same instant.
net::awaitable<void> wait_ready(fanout::Receiver<KernelEnvelope>& rx, std::optional<envelope::Ready>& ready) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got.index() == 1) co_return;  // closed
    auto& envelope = std::get<0>(got);
    if (auto* r = std::get_if<envelope::Ready>(&envelope)) {
      ready = *r;
      co_return;
    }
    log_event(log::Level::Debug, "pre-ready envelope; ignoring", {{"other", debug_text(envelope)}});
  }
}

}  // namespace

KernelHandle::KernelHandle(std::shared_ptr<Shared> shared, std::uint32_t pid) : shared_(std::move(shared)), pid_(pid) {}

KernelHandle::~KernelHandle() = default;

net::awaitable<Result<std::shared_ptr<KernelHandle>>> KernelHandle::start_in(std::filesystem::path workspace_root,
                                                                             std::filesystem::path python) {
  auto executor = co_await net::this_coro::executor;
  auto spawned = process::spawn(python, workspace_root);
  if (!spawned) co_return fail(spawned.error().to_error().context("spawn python"));
  ChildProcess child = std::move(spawned->child);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  if (pid == 0) co_return fail("child has no pid");
  UniqueFd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  if (!in) co_return fail("no child stdin");
  if (!out) co_return fail("no child stdout");
  if (!err) co_return fail("no child stderr");

  auto shared = std::make_shared<Shared>();
  auto core = std::make_shared<Core>();
  core->pid = pid;
  shared->core = core;
  shared->exit = child.exit();
  auto [cmd_tx, cmd_rx] = mpsc::channel<KernelCommand>(kCommandCapacity);
  auto ready_rx = core->env_tx.subscribe();

  auto protocol = adopt_pipe(executor, std::move(spawned->protocol));
  if (!protocol) co_return fail(protocol.error());
  auto input = adopt_pipe(executor, std::move(in));
  auto output = adopt_pipe(executor, std::move(out));
  auto errors = adopt_pipe(executor, std::move(err));
  for (auto* r : {&input, &output, &errors}) {
    if (!*r) co_return fail(r->error());
  }

  const std::string pid_text = std::to_string(pid);
  const auto span = [&](const char* name) { return log::Span(name, {{"pid", pid_text}}); };
  shared->tasks.push_back(TaskHandle::spawn(executor, "kernel.stdin",
                                            stdin_driver(core, std::move(cmd_rx), std::move(*input)), span("kernel.stdin")));
  shared->tasks.push_back(TaskHandle::spawn(executor, "kernel.protocol", protocol_driver(core, std::move(*protocol)),
                                            span("kernel.protocol")));
  shared->tasks.push_back(TaskHandle::spawn(executor, "kernel.stdout",
                                            output_driver(core, OutputStream::Stdout, std::move(*output), spawned->barrier_token),
                                            span("kernel.stdout")));
  shared->tasks.push_back(TaskHandle::spawn(executor, "kernel.stderr",
                                            output_driver(core, OutputStream::Stderr, std::move(*errors), spawned->barrier_token),
                                            span("kernel.stderr")));
  shared->monitor = TaskHandle::spawn(executor, "kernel.monitor", exit_monitor(core, shared->exit, shared->tasks[1]));
  shared->cmd_tx.emplace(std::move(cmd_tx));
  shared->child.emplace(std::move(child));

  // Ready, the protocol reader's end, or the time limit, whichever first.
  std::optional<envelope::Ready> ready;
  auto race = wait_ready(ready_rx, ready) || shared->tasks[1].join() || sleep_for(kReadyTimeout);
  auto outcome = co_await std::move(race);
  if (!ready && outcome.index() == 1) {
    // The reader may have delivered Ready just before it ended.
    for (auto got = ready_rx.try_recv(); got.index() == 0; got = ready_rx.try_recv()) {
      if (auto* r = std::get_if<envelope::Ready>(&std::get<0>(got))) {
        ready = *r;
        break;
      }
    }
  }
  if (!ready) {
    // Dropping the handle's parts closes the kernel's input and kills it.
    if (outcome.index() == 2) co_return fail(fmt::format("kernel did not become ready in {}s", kReadyTimeout.count()));
    co_return fail("kernel exited before becoming ready");
  }
  log_event(log::Level::Info, "kernel ready", {{"pid", pid_text}, {"py", ready->python}, {"platform", ready->platform}});
  co_return std::make_shared<KernelHandle>(std::move(shared), pid);
}

fanout::Receiver<KernelEnvelope> KernelHandle::subscribe() const { return shared_->core->env_tx.subscribe(); }

std::optional<std::string> KernelHandle::gone() const {
  // Known the moment the process is reaped, before the tasks hear of it.
  const auto status = shared_->exit->status();
  if (!status) return std::nullopt;
  return death_text(*status);
}

// The public coroutines take their reference at the call, before the caller
// can drop its own.
net::awaitable<Result<void>> KernelHandle::send_kernel_command(KernelCommand command) const {
  return send_command(shared_from_this(), std::move(command));
}

net::awaitable<void> KernelHandle::shutdown() { return shut_down(shared_from_this()); }

net::awaitable<Result<void>> KernelHandle::send_command(std::shared_ptr<const KernelHandle> self,
                                                        KernelCommand command) {
  bool sent = false;
  if (self->shared_->cmd_tx) sent = co_await self->shared_->cmd_tx->send(std::move(command));
  if (!sent) co_return fail("kernel command channel closed");
  co_return Result<void>{};
}

Result<void> KernelHandle::interrupt() const {
  if (!shared_->exit->signal(SIGINT)) return fail(fmt::format("kill SIGINT failed: {}", ::strerror(errno)));
  return {};
}

net::awaitable<void> KernelHandle::shut_down(std::shared_ptr<KernelHandle> self) {
  // Awaitables and their arguments are named locals throughout (see
  // util/task.h).
  auto& shared_ = self->shared_;
  KernelCommand bye = command::Shutdown{};
  auto send = send_command(self, std::move(bye)) || sleep_for(200ms);
  co_await std::move(send);

  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(shared_->child_mutex);
    child.swap(shared_->child);
  }
  if (child) {
    auto exit = child->exit();
    auto race = exit->wait() || sleep_for(200ms);
    auto waited = co_await std::move(race);
    if (waited.index() == 0) {
      log_event(log::Level::Debug, "kernel exited gracefully", {{"status", std::get<0>(waited).describe()}});
    } else {
      log_event(log::Level::Debug, "kernel did not exit within 200ms; SIGKILL", {});
      child->kill_group(SIGKILL);
      auto reap = exit->wait() || sleep_for(2s);
      co_await std::move(reap);
    }
  }

  std::vector<TaskHandle> tasks;
  std::optional<TaskHandle> monitor;
  {
    std::lock_guard lock(shared_->tasks_mutex);
    tasks.swap(shared_->tasks);
    monitor.swap(shared_->monitor);
  }
  const auto deadline = Clock::now() + kTaskJoinLimit;
  for (auto& task : tasks) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const bool ended = co_await task.join_for(std::max(left, std::chrono::milliseconds(0)));
    if (ended) continue;
    log_event(log::Level::Warn, "kernel task still running after shutdown; abandoning its pipe", {});
    task.abort();
    co_await task.join_for(200ms);
  }
  if (monitor) {
    monitor->abort();
    co_await monitor->join_for(200ms);
  }
}

}  // namespace moxel::kernel
