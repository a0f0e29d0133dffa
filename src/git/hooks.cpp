/*
 * Runs the workspace's pre-commit hooks for a step commit and classifies how they ended. run_once
 * checks for a configuration and for the tool, then hands the command to run_captured, which
 * drives the coroutine capture on a private io_context until it finishes. capture spawns the
 * program, gathers both output streams in memory, and races their end and the program's reaping
 * against a stop request; on a stop it runs the group stop sequence instead. The captured text
 * then decides between Passed, Modified and Failed.
 */
#include "git/hooks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "util/child_process.h"
#include "util/log.h"
#include "util/notify.h"
#include "util/os_error.h"
#include "util/pipe_reader.h"
#include "util/utf8.h"

namespace moxel::git::hooks {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "moxel::git::hooks";

// The wait between the signals of the stop sequence.
constexpr auto kStopStep = std::chrono::milliseconds(2000);

// stopped is set when a stop request ended the run; status is meaningful only when it is false.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool stopped = false;
};

// Runs `program` found through PATH, in `dir` when given, with empty
// standard input and in a process group of its own, and reads both output
// pipes until they close and the program has been reaped. What it leaves in
// its group is killed once it has exited, so that nothing holds the pipes
// beyond it. A stop request runs the stop sequence on the group instead.
// Returns the errno on a failed start.
net::awaitable<std::expected<Captured, int>> capture(std::string program, std::vector<std::string> args,
                                                     const std::filesystem::path* dir, std::stop_token stop) {
  auto executor = co_await net::this_coro::executor;
  // A stop already requested starts nothing.
  if (stop.stop_requested()) {
    Captured none;
    none.stopped = true;
    co_return none;
  }
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env = Environment::inherited();
  if (dir != nullptr) options.cwd = *dir;
  options.stdin_mode = SpawnOptions::Stdin::Null;
  // Killing the group on exit keeps leftover descendants from holding the pipes open, which would
  // keep the reads below from ending.
  options.kill_group_on_exit = true;
  options.search_path = true;
  auto child = ChildProcess::spawn(options);
  if (!child) co_return std::unexpected(child.error());
  auto out = adopt_pipe(executor, child->take_stdout());
  auto err = adopt_pipe(executor, child->take_stderr());
  // A pipe that cannot be adopted is reported as EIO rather than its own errno.
  if (!out || !err) co_return std::unexpected(EIO);
  const std::shared_ptr<const ChildExit> exit = child->exit();

  Captured cap;
  Notify stop_asked;
  const std::stop_callback on_stop(stop, [&stop_asked] { stop_asked.notify_waiters(); });
  // The ticket is taken after the callback is registered and before the check below, so a stop
  // arriving after the check still wakes the wait, and one that came earlier is caught by the
  // check.
  const auto ticket = stop_asked.prepare();
  if (!stop.stop_requested()) {
    // Named locals (see util/task.h).
    ChunkHandler to_out = [&cap](std::string_view bytes) -> net::awaitable<void> {
      cap.out.append(bytes);
      co_return;
    };
    ChunkHandler to_err = [&cap](std::string_view bytes) -> net::awaitable<void> {
      cap.err.append(bytes);
      co_return;
    };
    auto read_out = read_chunks(**out, std::move(to_out));
    auto read_err = read_chunks(**err, std::move(to_err));
    auto reaped = exit->wait();
    auto stopped = stop_asked.wait(ticket);
    // A normal end needs both streams drained and the exit reaped; if the stop fires first it
    // wins, and the || operator cancels the other side.
    auto race = (std::move(read_out) && std::move(read_err) && std::move(reaped)) || std::move(stopped);
    const auto which = co_await std::move(race);
    // Index 0 means the && branch finished first; its third element is the exit status from the
    // reap.
    if (which.index() == 0) {
      cap.status = std::get<2>(std::get<0>(which));
      co_return cap;
    }
  }
  // Output gathered before the stop stays in cap, but run_once does not use it on a stop.
  cap.stopped = true;
  co_await stop_group(exit, kTarget, "pre-commit", kStopStep);
  co_return cap;
}

// Runs `capture` to its end on a run time of the calling thread's own.
std::expected<Captured, int> run_captured(std::string program, std::vector<std::string> args,
                                          const std::filesystem::path* dir, std::stop_token stop = {}) {
  // The io_context belongs to this call, so the calling thread blocks in run until the coroutine
  // ends; get rethrows anything the coroutine threw.
  net::io_context ctx;
  auto done = net::co_spawn(ctx, capture(std::move(program), std::move(args), dir, std::move(stop)), net::use_future);
  ctx.run();
  return done.get();
}

bool pre_commit_on_path() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    // A failed spawn of which counts as not found, and that answer is kept for the rest of the
    // process.
    auto ran = run_captured("which", {"pre-commit"}, nullptr);
    found = ran && ran->status.success();
  });
  return found;
}

}  // namespace

bool has_config(const std::filesystem::path& root) {
  // stat succeeds for any kind of entry, so a directory of either name also counts.
  struct stat st;
  return ::stat((root / ".pre-commit-config.yaml").c_str(), &st) == 0 ||
         ::stat((root / ".pre-commit-config.yml").c_str(), &st) == 0;
}

Result<HookOutcome> run_once(const std::filesystem::path& root, std::stop_token stop) {
  // No configuration, or no tool, gives the default outcome Skipped rather than an error.
  if (!has_config(root)) return HookOutcome{};
  if (!pre_commit_on_path()) {
    log::warn(kTarget,
              "pre-commit config present but pre-commit binary not on PATH; skipping hooks. Install pre-commit in "
              "the workspace venv to enable.");
    return HookOutcome{};
  }
  log::event(log::Level::Debug, kTarget, "running pre-commit hooks", {{"root", root.string()}});
  auto ran = run_captured("pre-commit", {"run", "--hook-stage", "commit", "--all-files"}, &root, std::move(stop));
  if (!ran) return fail(os_error("spawn pre-commit", ran.error()));
  if (ran->stopped) return fail(std::string(kHooksStopped));
  // A zero exit passes with no output kept.
  if (ran->status.success()) return HookOutcome{HookOutcome::Kind::Passed, {}, {}};

  HookOutcome outcome{.kind = HookOutcome::Kind::Failed,
                      .out = utf8::decode_lossy(ran->out),
                      .err = utf8::decode_lossy(ran->err)};
  // Modified is told from Failed only by these phrases in either stream; any other non-zero exit
  // stays Failed.
  const std::string joined = outcome.out + "\n" + outcome.err;
  if (joined.find("files were modified by this hook") != std::string::npos ||
      joined.find("hook would have made changes") != std::string::npos) {
    outcome.kind = HookOutcome::Kind::Modified;
  }
  return outcome;
}

}  // namespace moxel::git::hooks
