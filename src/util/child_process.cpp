/*
 * Spawns child processes with posix_spawn and hands each one to a ChildExit watcher. spawn makes
 * the requested pipes close-on-exec and lifts every descriptor meant for the child to 10 or above.
 * It then builds file actions that place them at 0, 1, 2 and, when asked, 3 and 4, plus attributes
 * for signals and the process group. Where pipe2 is missing, make_pipe and the spawn share one
 * mutex. The returned ChildProcess keeps only the parent's pipe ends and SIGKILLs a child with no
 * status when it is dropped or replaced.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace moxel {

namespace {

// Serialises pipe creation with spawning where the platform lacks pipe2, so
// that no child inherits a descriptor before its close-on-exec flag is set.
std::mutex& fd_creation_mutex() {
  static std::mutex m;
  return m;
}

[[maybe_unused]] int set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return errno;
  return 0;
}

// Moves a descriptor above the numbers the child's file actions write to, so
// that no dup2 target overwrites a source still to be used.
std::expected<UniqueFd, int> lift(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up, which is past every dup2 target.
  // Without the lift, a protocol_fd of 1 would be overwritten by the dup2 onto 1 before its own
  // dup2 onto 3 ran.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (high < 0) return std::unexpected(errno);
  return UniqueFd(high);
}

// The lifeline's read end, made at the first request. The pipe is never
// closed here: its write end must stay open exactly as long as this process.
std::expected<int, int> lifeline_read_end() {
  // The pipe is allocated with new and never deleted, so no static destructor closes it. Its write
  // end is close-on-exec, so children get only the read end, which reads end of file once every
  // write end is closed.
  static std::mutex mutex;
  static Pipe* lifeline = nullptr;
  std::lock_guard lock(mutex);
  if (lifeline == nullptr) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    lifeline = new Pipe(std::move(*made));
  }
  return lifeline->read.get();
}

}  // namespace

std::expected<Pipe, int> make_pipe() {
  int fds[2];
#if defined(__linux__)
  // pipe2 sets the flag atomically. Elsewhere the flag is set after pipe, under the mutex that
  // spawn also holds, and both ends are closed if that fails.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
#else
  std::lock_guard lock(fd_creation_mutex());
  if (::pipe(fds) != 0) return std::unexpected(errno);
  for (int fd : fds) {
    if (int err = set_cloexec(fd)) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(err);
    }
  }
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Environment Environment::inherited() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.entries_.emplace_back(*e);
  return env;
}

void Environment::set(std::string_view name, std::string_view value) {
  // Removing first drops every earlier entry of the name, so exactly one remains, placed last.
  remove(name);
  std::string entry(name);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
}

void Environment::remove(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) {
    // The name must be followed by '=', so "PATH" does not match "PATHEXT=x". The size check keeps
    // e[name.size()] in range.
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void ignore_sigpipe() {
  static std::once_flag once;
  // With SIGPIPE ignored, writing to a pipe whose reader is gone fails with EPIPE instead of
  // ending this process.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::expected<ChildProcess, int> ChildProcess::spawn(const SpawnOptions& options) {
  ignore_sigpipe();

  std::optional<Pipe> in, out, err;
  const auto open_pipe = [](std::optional<Pipe>& p) -> int {
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    return 0;
  };
  if (options.stdin_mode == SpawnOptions::Stdin::Pipe) {
    if (int e = open_pipe(in)) return std::unexpected(e);
  }
  if (options.stdout_mode == SpawnOptions::Output::Pipe) {
    if (int e = open_pipe(out)) return std::unexpected(e);
  }
  if (options.stderr_mode == SpawnOptions::Output::Pipe) {
    if (int e = open_pipe(err)) return std::unexpected(e);
  }
  const auto output_source = [](const std::optional<Pipe>& pipe, SpawnOptions::Output mode, int fd, int own) {
    switch (mode) {
      case SpawnOptions::Output::Pipe: return pipe->write.get();
      case SpawnOptions::Output::Fd: return fd;
      case SpawnOptions::Output::Inherit: return own;
    }
    return own;
  };
  const bool inherit_in = options.stdin_mode == SpawnOptions::Stdin::Inherit;

  int lifeline = -1;
  if (options.lifeline) {
    auto read_end = lifeline_read_end();
    if (!read_end) return std::unexpected(read_end.error());
    lifeline = *read_end;
  }

  // The child's ends, lifted clear of descriptors 0 to 4.
  UniqueFd child_in, child_out, child_err, child_proto, child_lifeline;
  // Stdin with neither a pipe nor inheritance gets -1 here and /dev/null below. A negative
  // protocol_fd or a missing lifeline is skipped the same way.
  for (auto [src, dst] :
       {std::pair{in ? in->read.get() : (inherit_in ? STDIN_FILENO : -1), &child_in},
        std::pair{output_source(out, options.stdout_mode, options.stdout_fd, STDOUT_FILENO), &child_out},
        std::pair{output_source(err, options.stderr_mode, options.stderr_fd, STDERR_FILENO), &child_err},
        std::pair{options.protocol_fd, &child_proto}, std::pair{lifeline, &child_lifeline}}) {
    if (src < 0) continue;
    auto lifted = lift(src);
    if (!lifted) return std::unexpected(lifted.error());
    *dst = std::move(*lifted);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  int rc = 0;
  // Keeps the first nonzero error. Later steps still run but cannot replace it, and a single check
  // afterwards returns it.
  const auto step = [&rc](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  if (child_in) {
    step(posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0));
  } else {
    step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  }
  step(posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1));
  step(posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2));
  int next_fd = 3;
  if (child_proto) step(posix_spawn_file_actions_adddup2(&actions, child_proto.get(), next_fd++));
  // The lifeline takes the slot after the protocol descriptor: 4 when protocol_fd is given, else
  // 3. That number goes into the child's environment.
  const int lifeline_fd = next_fd;
  if (child_lifeline) step(posix_spawn_file_actions_adddup2(&actions, child_lifeline.get(), next_fd++));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing but the descriptors above reaches the child, even those opened
  // without close-on-exec by code we do not control.
  step(posix_spawn_file_actions_addclosefrom_np(&actions, next_fd));
#endif
  if (options.cwd) step(posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str()));

  // SETSIGDEF gives the child default handling of SIGINT, SIGPIPE and SIGTERM, because ignored
  // signals stay ignored across exec and this process ignores SIGPIPE. The empty mask leaves
  // nothing blocked.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child lead a new group whose id is its own pid, which signal_group relies
    // on.
    step(posix_spawnattr_setpgroup(&attr, 0));
  }
#if defined(__APPLE__)
  // This flag closes in the child every descriptor not named by a file action.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&mask);
  step(posix_spawnattr_setsigdefault(&attr, &defaults));
  step(posix_spawnattr_setsigmask(&attr, &mask));
  step(posix_spawnattr_setflags(&attr, flags));
  if (rc != 0) return std::unexpected(rc);

  // A relative program is found from this process's working directory, not
  // from the child's.
  const bool lookup = options.search_path && options.program.native().find('/') == std::string::npos;
  std::filesystem::path program = options.program;
  // Without this, the chdir action would make a relative path resolve from the child's directory.
  // argv[0] still gets the program as given.
  if (!lookup && !program.is_absolute()) {
    std::error_code ec;
    program = std::filesystem::absolute(options.program, ec);
    if (ec) return std::unexpected(ec.value());
  }

  std::vector<char*> argv;
  const std::string argv0 = options.program.string();
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string lifeline_entry = fmt::format("{}={}", kLifelineVar, lifeline_fd);
  std::vector<char*> envp;
  for (const auto& e : options.env.entries()) {
    // An inherited lifeline variable is dropped so the child never sees a stale number. A fresh
    // one is added only when a lifeline was requested.
    if (e.starts_with(kLifelineVar) && e.size() > kLifelineVar.size() && e[kLifelineVar.size()] == '=') continue;
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  if (child_lifeline) envp.push_back(const_cast<char*>(lifeline_entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  {
    // posix_spawn returns the error number instead of setting errno. Holding the mutex keeps a
    // pipe made without pipe2 from reaching a child before it is close-on-exec.
    std::lock_guard lock(fd_creation_mutex());
    rc = lookup ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  if (rc != 0) return std::unexpected(rc);

  // kill_group_on_exit wins when both options are set.
  const auto on_exit = options.kill_group_on_exit ? ChildExit::OnExit::KillGroupThenReap
                       : options.hold_after_exit  ? ChildExit::OnExit::HoldUntilReleased
                                                  : ChildExit::OnExit::Reap;
  auto watched = ChildExit::watch(pid, on_exit);
  if (!watched) {
    // Nobody would ever reap it.
    ::kill(pid, SIGKILL);
    // Reaps synchronously, retrying on EINTR, so the killed child is not left a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(watched.error());
  }
  // Only the parent's ends are kept; the child's ends and the lifted copies stay in this
  // function's locals.
  ChildProcess child;
  child.exit_ = std::move(*watched);
  if (in) child.stdin_ = std::move(in->write);
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_if_running();
    exit_ = std::move(other.exit_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_if_running(); }

void ChildProcess::kill_if_running() {
  // A child that has a status, even a held one not yet reaped, gets no signal. signal itself
  // refuses once the child is reaped.
  if (exit_ && !exit_->status()) exit_->signal(SIGKILL);
}

}  // namespace moxel
