/*
 * Starts a script and runs three coroutines that feed one bounded fanout channel: two
 * stream_driver readers turn pipe reads into Stdout or Stderr envelopes, and wait_driver sends the
 * Exit. The handle shares two things with them: the ChildExit state, and an atomic count of open
 * streams that each reader decrements when it ends. finish polls that count to judge whether the
 * output closed, signals what is left of the group, releases the process for reaping, and then
 * join takes the task list and waits on it under one shared deadline. The exit state is released
 * by spawn's guard on failure, by finish, or by the destructor.
 */
#include "scripts/handle.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <type_traits>

#include "scripts/process.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/pipe_reader.h"
#include "util/task.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel::scripts {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "moxel::scripts";
// The interval stop_group is given between its successive signals.
constexpr auto kStopStep = 2000ms;
// Once what held the output open is killed, the readers see its end at once;
// a holder outside the script's group is not waited for longer than this.
constexpr auto kJoinAfterKill = 1000ms;

enum class Stream { Stdout, Stderr };

// An envelope's weight in a receiver's queue: the text it carries.
std::size_t envelope_weight(const ScriptEnvelope& e) {
  // Each envelope counts 64 plus its chunk's bytes, so an Exit weighs 64 and a 100-byte chunk 164;
  // these weights are measured against kChannelBytes.
  constexpr std::size_t kFixed = 64;
  return kFixed + std::visit(
                      [](const auto& v) -> std::size_t {
                        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, script_envelope::Exit>) {
                          return 0;
                        } else {
                          return v.chunk.size();
                        }
                      },
                      e);
}

// Closed's destructor decrements the shared count on every way out of this coroutine, including an
// aborted read, so output_ended sees the stream as ended.
net::awaitable<void> stream_driver(std::string script_id, Stream stream, fanout::Sender<ScriptEnvelope> tx,
                                   std::unique_ptr<PipeStream> pipe, std::shared_ptr<std::atomic<int>> open_streams) {
  struct Closed {
    std::atomic<int>& open;
    ~Closed() { --open; }
  } closed{*open_streams};
  const std::string name = stream == Stream::Stdout ? "stdout" : "stderr";
  // Waiting here until the receivers have room is what makes the script
  // wait on its pipe.
  ChunkHandler publish = [&](std::string_view bytes) -> net::awaitable<void> {
    std::string chunk = utf8::decode_lossy(bytes);
    ScriptEnvelope e = stream == Stream::Stdout ? ScriptEnvelope{script_envelope::Stdout{script_id, std::move(chunk)}}
                                                : ScriptEnvelope{script_envelope::Stderr{script_id, std::move(chunk)}};
    co_await tx.send(std::move(e));
  };
  const auto ec = co_await read_chunks(*pipe, std::move(publish));
  // End of file is the normal finish and operation_aborted comes from join's cancelled read, so
  // neither is reported as a failure.
  if (ec == net::error::eof) {
    log::event(log::Level::Debug, kTarget, "script EOF", {{"script_id", script_id}, {"stream", name}});
  } else if (ec != net::error::operation_aborted) {
    log::event(log::Level::Warn, kTarget, "script read failed", {{"script_id", script_id}, {"error", ec.message()}});
  }
}

net::awaitable<void> wait_driver(std::string script_id, fanout::Sender<ScriptEnvelope> tx, ChildProcess child,
                                 Clock::time_point started) {
  // The child object was moved in here, so this coroutine alone owns it and waits on its exit
  // state.
  const ExitStatus status = co_await child.exit()->wait();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // The status starts as Aborted with no code and stays so when the wait fails or the process
  // ended without exiting (by a signal). Exit code 0 gives Ok; exit code 3 gives Error with code
  // 3.
  script_envelope::Exit exit{script_id, ScriptStatus::Aborted, std::nullopt, static_cast<std::uint64_t>(elapsed.count())};
  if (!status.wait_ok()) {
    log::event(log::Level::Warn, kTarget, "script wait() failed", {{"script_id", script_id}, {"error", status.describe()}});
  } else if (status.exited()) {
    exit.exit_code = status.code();
    exit.status = status.code() == 0 ? ScriptStatus::Ok : ScriptStatus::Error;
  }
  ScriptEnvelope e = std::move(exit);
  co_await tx.send(std::move(e));
}

net::awaitable<bool> wait_gone(std::shared_ptr<const ChildExit> exit, std::chrono::milliseconds limit) {
  // A null exit state means there is no process to wait for, so it counts as gone.
  if (!exit) co_return true;
  co_return co_await exit->wait_for(limit);
}

net::awaitable<void> stop(std::shared_ptr<const ChildExit> exit) {
  if (!exit) co_return;
  co_await stop_group(exit, kTarget, "script", kStopStep);
}

// True when both output streams have reached their end within the limit.
net::awaitable<bool> output_ended(const std::atomic<int>& open_streams, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (open_streams.load() > 0 && Clock::now() < until) co_await sleep_for(10ms);
  co_return open_streams.load() == 0;
}

}  // namespace

// Kept behind a mutex so that only one join gets the tasks; a later join finds an empty list and
// returns true at once.
struct ScriptHandle::Tasks {
  std::mutex mutex;  // guards list
  std::vector<TaskHandle> list;  // stdout, stderr, waiter
};

ScriptHandle::ScriptHandle(std::string script_id, std::optional<std::uint32_t> pid,
                           fanout::Sender<ScriptEnvelope> sender, std::shared_ptr<ChildExit> exit,
                           std::shared_ptr<std::atomic<int>> open_streams, std::vector<TaskHandle> tasks)
    : script_id_(std::move(script_id)),
      pid_(pid),
      sender_(std::move(sender)),
      exit_(std::move(exit)),
      open_streams_(std::move(open_streams)),
      tasks_(std::make_unique<Tasks>()) {
  tasks_->list = std::move(tasks);
}

// A handle dropped before `finish` lets its script be reaped when it exits.
ScriptHandle::~ScriptHandle() {
  // Releasing lets the process be reaped; the tasks keep running, so dropping the handle does not
  // stop the script.
  if (exit_) exit_->release();
}

net::awaitable<Result<ScriptHandle::Started>> ScriptHandle::spawn(std::filesystem::path python,
                                                                  std::filesystem::path workspace_root,
                                                                  std::string script, std::vector<std::string> args) {
  // Both pipes and all three tasks are bound to the caller's executor.
  auto executor = co_await net::this_coro::executor;
  std::string script_id = ulid::generate();
  auto child = process::spawn_script(python, workspace_root, script, args);
  if (!child) co_return fail(child.error().context("spawn script"));
  // Until a handle owns it, a failure below must still let it be reaped.
  struct Release {
    std::shared_ptr<ChildExit> exit;
    ~Release() {
      if (exit) exit->release();
    }
  } release{child->exit()};
  const auto pid = static_cast<std::uint32_t>(child->pid());
  UniqueFd out = child->take_stdout();
  if (!out) co_return fail("script has no stdout");
  UniqueFd err = child->take_stderr();
  if (!err) co_return fail("script has no stderr");
  auto out_pipe = adopt_pipe(executor, std::move(out));
  if (!out_pipe) co_return fail(out_pipe.error());
  auto err_pipe = adopt_pipe(executor, std::move(err));
  if (!err_pipe) co_return fail(err_pipe.error());

  fanout::Sender<ScriptEnvelope> tx(fanout::Bound{kChannelCapacity, kChannelBytes}, envelope_weight);
  auto rx = tx.subscribe();
  const auto started = Clock::now();
  // Taken before the child is moved into wait_driver, so the handle keeps the same shared exit
  // state.
  auto exit = child->exit();
  // The count starts at two, one per output reader.
  auto open_streams = std::make_shared<std::atomic<int>>(2);
  std::vector<TaskHandle> tasks;
  const auto span = [&](const char* name) { return log::Span(name, {{"script_id", script_id}}); };
  tasks.push_back(TaskHandle::spawn(executor, "script.stdout",
                                    stream_driver(script_id, Stream::Stdout, tx, std::move(*out_pipe), open_streams),
                                    span("script.stdout")));
  tasks.push_back(TaskHandle::spawn(executor, "script.stderr",
                                    stream_driver(script_id, Stream::Stderr, tx, std::move(*err_pipe), open_streams),
                                    span("script.stderr")));
  tasks.push_back(TaskHandle::spawn(executor, "script.wait", wait_driver(script_id, tx, std::move(*child), started),
                                    span("script.wait")));
  auto handle = std::make_shared<ScriptHandle>(std::move(script_id), pid, std::move(tx), std::move(exit),
                                               std::move(open_streams), std::move(tasks));
  // From here the handle's destructor or finish does the release, so the guard must not do it as
  // well.
  release.exit.reset();
  co_return Started{std::move(handle), std::move(rx)};
}

fanout::Receiver<ScriptEnvelope> ScriptHandle::subscribe() const { return sender_.subscribe(); }

// The coroutines below hold what they use from the call on (the exit state,
// or the handle itself), so a caller may drop the handle before awaiting.
net::awaitable<bool> ScriptHandle::wait_until_gone(std::chrono::milliseconds limit) const {
  // An absent pid passes null, so the wait reports gone at once and shutdown does nothing.
  return wait_gone(pid_ ? exit_ : nullptr, limit);
}

net::awaitable<void> ScriptHandle::shutdown() const { return stop(pid_ ? exit_ : nullptr); }

net::awaitable<bool> ScriptHandle::join_tasks(std::chrono::milliseconds limit) {
  return join(shared_from_this(), limit);
}

net::awaitable<bool> ScriptHandle::finish(std::chrono::milliseconds grace) {
  return finish_after_exit(shared_from_this(), grace);
}

net::awaitable<bool> ScriptHandle::finish_after_exit(std::shared_ptr<ScriptHandle> self,
                                                     std::chrono::milliseconds grace) {
  // The first grace: did both readers end without any signal?
  const bool by_itself = co_await output_ended(*self->open_streams_, grace);
  if (!by_itself) {
    log::event(log::Level::Warn, kTarget, "script output still open after exit; stopping what is left of its group",
               {{"script_id", self->script_id_}});
  }
  // The exited script still holds the group's id: these reach only what it
  // left in its group, if anything.
  self->exit_->signal_group(SIGTERM);
  // The second grace is spent only while the output is still open.
  if (!by_itself) co_await output_ended(*self->open_streams_, grace);
  self->exit_->signal_group(SIGKILL);
  // After release the process may be reaped and its id reused, so no signal may follow this line.
  self->exit_->release();
  // Joining uses a fixed 1000 ms, not `grace`, because the kill has already closed any output held
  // inside the group.
  co_await join(self, kJoinAfterKill);
  co_return by_itself;
}

net::awaitable<bool> ScriptHandle::join(std::shared_ptr<ScriptHandle> self, std::chrono::milliseconds limit) {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(self->tasks_->mutex);
    // Swapping under the lock empties the shared list, so a second or concurrent join finds
    // nothing to wait for.
    tasks.swap(self->tasks_->list);
  }
  bool all = true;
  const auto deadline = Clock::now() + limit;
  for (auto& task : tasks) {
    // All tasks share one deadline, clamped at zero so late tasks are only checked. With a 1000 ms
    // limit and a first task taking 700 ms, the next gets about 300 ms.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
    const bool ended = co_await task.join_for(left);
    if (ended) continue;
    all = false;
    log::event(log::Level::Warn, kTarget, "script output still open after exit; abandoning it",
               {{"script_id", self->script_id_}});
    // The aborted task gets up to 200 ms to end; that result is not checked, and `all` stays
    // false.
    task.abort();
    co_await task.join_for(200ms);
  }
  co_return all;
}

}  // namespace moxel::scripts
