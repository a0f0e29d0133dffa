/*
 * Decides how the client reaches a workspace's daemon. With --addr it returns a TCP endpoint with
 * a token; if the lock is held by a live process, it uses that process's Unix socket. Otherwise it
 * relaunches this executable as a daemon and polls until the lock names a live process whose
 * socket exists. The started child is held through ChildExit and registered with the signal
 * handlers; each return of spawn_daemon either hands both over to a DaemonChild or lets go of them
 * through let_go. DaemonChild later stops the daemon with SIGINT, then SIGKILL, but only while the
 * lock still names its pid.
 */
#include "tui/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fs/lock.h"
#include "fs/session.h"
#include "fs/token.h"
#include "tui/signals.h"
#include "util/child_process.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/utf8.h"

namespace moxel::tui::spawn {

namespace {

constexpr std::string_view kTarget = "moxel::tui";
// timeout_message spells out the same 8s in its text, so the two must change together.
constexpr auto kReadyWithin = std::chrono::seconds(8);
// The same sleep paces the readiness poll and the exit poll in stop(); 8s at 10ms is at most about
// 800 lock reads.
constexpr auto kPollEvery = std::chrono::milliseconds(10);

std::string path_text(const std::filesystem::path& p) { return utf8::decode_lossy(p.native()); }

Result<std::filesystem::path> current_exe() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call, with size 0, only reports the size needed; the second fills the buffer, and
  // the result is canonicalised because the reported path may contain links or dot segments.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("executable path does not fit");
  // The buffer was sized to include the terminator, so it is trimmed to the C string's length.
  buf.resize(std::strlen(buf.c_str()));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(buf, ec);
  if (ec) return fail(os_error(ec));
  return canonical;
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec));
  return exe;
#endif
}

// What the readiness poll saw of the lock.
struct ReadyLock {
  std::uint32_t pid;
  std::filesystem::path sock;
};

std::optional<ReadyLock> ready_lock(const fs::WorkspacePaths& paths) {
  auto lock = fs::LockFile::read(paths);
  // A read error is logged and treated as not ready, so the next poll simply tries again instead
  // of failing the spawn.
  if (!lock) {
    log::event(log::Level::Debug, kTarget, "lock read error during spawn poll", {{"error", lock.error().chain_text()}});
    return std::nullopt;
  }
  // A missing lock, or one naming a dead pid such as a stale lock, is not ready.
  if (!*lock || !fs::process_alive((*lock)->pid)) return std::nullopt;
  auto sock = resolve_sock_path(paths.root, (*lock)->sock);
  std::error_code ec;
  // An error from exists() counts as absent as well.
  if (!std::filesystem::exists(sock, ec)) return std::nullopt;
  return ReadyLock{(*lock)->pid, std::move(sock)};
}

std::string timeout_message(const std::filesystem::path& log_path) {
  auto text = read_whole_file(log_path);
  // A failed read and invalid UTF-8 both show the placeholder; otherwise the last 50 lines are
  // shown.
  std::string tail = text && utf8::is_valid(*text) ? log_tail(*text, 50) : std::string("(log unreadable)");
  return fmt::format("daemon did not come up within 8s. Tail of {}:\n{}", path_text(log_path), tail);
}

}  // namespace

DaemonChild::DaemonChild(std::filesystem::path workspace, std::uint32_t pid, std::shared_ptr<ChildExit> exit)
    : workspace_(std::move(workspace)), pid_(pid), exit_(std::move(exit)) {}

// The moved-from object is marked shut down, so its destructor neither signals the daemon nor
// calls forget_daemon, and its exit_ is empty after the move.
DaemonChild::DaemonChild(DaemonChild&& o) noexcept
    : workspace_(std::move(o.workspace_)), pid_(o.pid_), exit_(std::move(o.exit_)), shut_down_(o.shut_down_) {
  o.shut_down_ = true;
}

DaemonChild::~DaemonChild() {
  // shutdown does nothing if this was already done or disowned. exit_ is released only afterwards,
  // so the held pid cannot be reused while the handlers might still signal it.
  shutdown(std::chrono::seconds(2));
  if (exit_) exit_->release();
}

void DaemonChild::disown() {
  shut_down_ = true;
  signals::forget_daemon(static_cast<pid_t>(pid_));
}

bool DaemonChild::gone() const {
  // With the exit watcher, a recorded status means gone, so an unreaped child does not count as
  // alive. Without it, the liveness probe decides.
  if (exit_) return exit_->status().has_value();
  return !fs::process_alive(pid_);
}

bool DaemonChild::signal(int sig) const {
  if (exit_) return exit_->signal(sig);
  // With no ChildExit, this is a plain kill by pid, and a failed kill returns false.
  return ::kill(static_cast<pid_t>(pid_), sig) == 0;
}

void DaemonChild::shutdown(std::chrono::milliseconds grace) {
  if (shut_down_) return;
  // The flag is set before stopping, so a repeated call, including the one from the destructor,
  // does nothing.
  shut_down_ = true;
  stop(grace);
  // Gone, signalled for good, or not ours: no longer the signal handlers'.
  signals::forget_daemon(static_cast<pid_t>(pid_));
}

void DaemonChild::stop(std::chrono::milliseconds grace) {
  auto lock = fs::LockFile::read(fs::WorkspacePaths{workspace_});
  // Ownership is checked again from the lock at stop time: a failed or empty read, or a lock
  // naming another pid, leaves the process untouched and sends no signal.
  const bool owned = lock && *lock && (*lock)->pid == pid_;
  if (!owned) {
    log::event(log::Level::Debug, kTarget, "daemon no longer owned by us; skipping", {{"pid", std::to_string(pid_)}});
    return;
  }
  // Before the SIGINT: a signal that ends the client at once from here on
  // brings the SIGKILL that the grace would have ended in.
  signals::daemon_interrupted(static_cast<pid_t>(pid_));
  signal(SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls every 10ms until the grace ends; a 2s grace gives about 200 checks, then one last gone()
  // before SIGKILL.
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone()) return;
    std::this_thread::sleep_for(kPollEvery);
  }
  if (gone()) return;
  log::event(log::Level::Warn, kTarget, "daemon did not exit on SIGINT; SIGKILL", {{"pid", std::to_string(pid_)}});
  signal(SIGKILL);
}

std::filesystem::path resolve_sock_path(const std::filesystem::path& workspace, const std::filesystem::path& sock) {
  // A leading '/' marks an absolute POSIX path; anything else, an empty sock included, is joined
  // to the workspace.
  if (!sock.empty() && sock.native().front() == '/') return sock;
  return workspace / sock;
}

std::vector<std::string> daemon_args(const std::filesystem::path& workspace, const TuiCliArgs& args) {
  // Flags are added only for options that were set, each as a flag/value pair. For example,
  // session s1 plus debug gives: daemon --workspace <ws> --session s1 --debug.
  std::vector<std::string> out{"daemon", "--workspace", workspace.string()};
  const auto add = [&](std::string_view flag, const std::optional<std::string>& value) {
    if (!value) return;
    out.emplace_back(flag);
    out.push_back(*value);
  };
  add("--session", args.session);
  add("--python", args.python ? std::optional(args.python->string()) : std::nullopt);
  add("--http", args.http ? std::optional(args.http->to_string()) : std::nullopt);
  add("--model", args.model);
  add("--provider", args.provider);
  add("--base-url", args.base_url);
  add("--autonomy", args.autonomy);
  if (args.debug) out.emplace_back("--debug");
  return out;
}

std::string log_tail(std::string_view text, std::size_t n) {
  const auto lines = text::split_lines(text);
  // With 120 lines and n 50, the tail starts at index 70; with n lines or fewer, all of them are
  // returned.
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  return text::join(std::span(lines).subspan(from), "\n");
}

Result<DaemonChild> spawn_daemon(const std::filesystem::path& workspace, const TuiCliArgs& args) {
  const fs::WorkspacePaths paths{workspace};
  if (auto made = fs::bootstrap(paths); !made) return fail(made.error().context("bootstrap .moxel dirs"));

  const auto log_path = paths.daemon_dir() / "daemon.log";
  UniqueFd log_fd(open_private(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC));
  if (!log_fd) return fail(os_error(errno).context(fmt::format("open {}", path_text(log_path))));
  // A second descriptor for stderr, numbered 3 or above so it never lands on descriptors 0 to 2;
  // it is CLOEXEC like the first.
  UniqueFd log_err(::fcntl(log_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_err) return fail(os_error(errno).context("clone daemon log fd"));

  auto exe = current_exe();
  if (!exe) return fail(exe.error().context("locate current moxel binary"));

  SpawnOptions options;
  options.program = *exe;
  options.args = daemon_args(workspace, args);
  options.env = Environment::inherited();
  options.stdin_mode = SpawnOptions::Stdin::Null;
  options.stdout_mode = SpawnOptions::Output::Fd;
  options.stdout_fd = log_fd.get();
  options.stderr_mode = SpawnOptions::Output::Fd;
  options.stderr_fd = log_err.get();
  options.own_process_group = true;
  // Its pid stays ours until we let go, so that the signal handlers may
  // stop it by pid without ever reaching another process.
  options.hold_after_exit = true;

  log::event(log::Level::Info, kTarget, "spawning daemon",
             {{"exe", path_text(*exe)}, {"workspace", path_text(workspace)}});
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::event(log::Level::Debug, kTarget, "daemon argv", {{"args", fmt::format("{}", fmt::join(options.args, " "))}});
  }
  auto child = ChildProcess::spawn(options);
  if (!child) {
    return fail(os_error(child.error())
                    .context(fmt::format("spawn `{} daemon --workspace {}`", path_text(*exe), path_text(workspace))));
  }
  // The pid is read before release(), after which only the returned ChildExit is used.
  const auto child_pid = static_cast<std::uint32_t>(child->pid());
  // The daemon outlives this handle; the exit watcher still reaps it.
  std::shared_ptr<ChildExit> exit = child->release();
  // From here on a signal that ends the client at once stops it too.
  signals::watch_daemon(static_cast<pid_t>(child_pid));
  // Undoes watch_daemon and lets go of the held pid on each return where no DaemonChild takes them
  // over.
  const auto let_go = [&] {
    signals::forget_daemon(static_cast<pid_t>(child_pid));
    exit->release();
  };

  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  for (;;) {
    if (auto ready = ready_lock(paths)) {
      log::event(log::Level::Info, kTarget, "daemon ready",
                 {{"pid", std::to_string(ready->pid)}, {"sock", path_text(ready->sock)}});
      // Only our own pid keeps the ChildExit, so only that DaemonChild can signal through it.
      if (ready->pid == child_pid) return DaemonChild(workspace, ready->pid, std::move(exit));
      // Another daemon won the lock (ours has lost and ends): it is not ours
      // to stop.
      let_go();
      // It is built without an exit watcher and disowned at once, so its destructor never stops
      // it; the caller still learns its pid.
      DaemonChild other(workspace, ready->pid, nullptr);
      other.disown();
      return other;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      let_go();
      return fail(timeout_message(log_path));
    }
    // A client that is leaving waits for its daemon only to stop it.
    if (signals::quit_signal() != 0 && exit->status()) {
      let_go();
      return fail("daemon exited before it was ready");
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

Result<std::string> access_token_for(const std::filesystem::path& workspace) {
  // An unset, empty or non-UTF-8 MOXEL_TOKEN is passed over in favour of the token file.
  if (const char* env = std::getenv("MOXEL_TOKEN"); env != nullptr && *env != '\0' && utf8::is_valid(env)) {
    return std::string(env);
  }
  auto stored = fs::read_access_token(fs::WorkspacePaths{workspace});
  if (!stored) return fail(stored.error());
  // A workspace with no stored token gives an empty string, not an error.
  return stored->value_or(std::string());
}

Result<Resolved> resolve_or_spawn(const std::filesystem::path& workspace, const TuiCliArgs& args) {
  // With --addr the lock is never read and nothing is spawned, so child stays empty.
  if (args.addr) {
    auto token = access_token_for(workspace);
    if (!token) return fail(token.error());
    return Resolved{TcpEndpoint{*args.addr, std::move(*token)}, std::nullopt};
  }
  const fs::WorkspacePaths paths{workspace};
  auto lock = fs::LockFile::read(paths);
  if (!lock) return fail(lock.error());
  // A live lock holder is used as found, with no child, so this client never stops it.
  if (*lock && fs::process_alive((*lock)->pid)) {
    return Resolved{UdsEndpoint{resolve_sock_path(workspace, (*lock)->sock)}, std::nullopt};
  }
  if (args.no_spawn) {
    return fail(fmt::format("no moxel daemon found in {} — start one with `moxel daemon`, or drop --no-spawn",
                            path_text(workspace)));
  }
  auto child = spawn_daemon(workspace, args);
  if (!child) return fail(child.error());
  // The lock is read again to get the socket path of whichever daemon spawn_daemon saw ready,
  // whether ours or another.
  auto again = fs::LockFile::read(paths);
  if (!again) return fail(again.error());
  if (!*again) return fail("daemon spawned but lock file disappeared");
  Resolved r{UdsEndpoint{resolve_sock_path(workspace, (*again)->sock)}, std::nullopt};
  // child is set even for another daemon's disowned DaemonChild; its shut_down flag, carried over
  // by the move, keeps it from being stopped.
  r.child.emplace(std::move(*child));
  return r;
}

}  // namespace moxel::tui::spawn
