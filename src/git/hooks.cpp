#include "git/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

extern char** environ;

namespace moxel::git::hooks {

namespace {

constexpr std::string_view kTarget = "moxel::git::hooks";

// A spawned child that is killed and reaped if dropped before `wait`.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // The wait status.
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_;
};

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

struct Captured {
  int status = 0;
  std::string out;
  std::string err;
};

// Spawns `argv[0]` found through PATH, in `dir` when given, with empty
// standard input, and reads both output pipes together until they close
// (so neither can fill up and stall the child). Returns the errno on a
// failed start.
std::expected<Captured, int> run_captured(const std::vector<std::string>& args, const char* dir) {
  Pipe out, err;
  if (::pipe(out.fd) != 0 || ::pipe(err.fd) != 0) return std::unexpected(errno);
  // Write ends too: a process spawned meanwhile by another thread must not
  // inherit them, or the reads below would wait for that process to end.
  // The dup2 onto 1 and 2 in the child clears the flag there.
  for (int f : {out.fd[0], out.fd[1], err.fd[0], err.fd[1]}) ::fcntl(f, F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  posix_spawn_file_actions_addclose(&fa, out.fd[1]);
  posix_spawn_file_actions_addclose(&fa, err.fd[1]);
  if (dir != nullptr) posix_spawn_file_actions_addchdir_np(&fa, dir);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(rc);
  Child child(pid);
  out.close_end(1);
  err.close_end(1);

  Captured cap;
  std::array<pollfd, 2> fds{{{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&cap.out, &cap.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed; the Pipe closes the descriptor
        --open_count;
      }
    }
  }
  cap.status = child.wait();
  return cap;
}

bool pre_commit_on_path() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    auto ran = run_captured({"which", "pre-commit"}, nullptr);
    found = ran && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;
  });
  return found;
}

}  // namespace

bool has_config(const std::filesystem::path& root) {
  struct stat st;
  return ::stat((root / ".pre-commit-config.yaml").c_str(), &st) == 0 ||
         ::stat((root / ".pre-commit-config.yml").c_str(), &st) == 0;
}

Result<HookOutcome> run_once(const std::filesystem::path& root) {
  if (!has_config(root)) return HookOutcome{};
  if (!pre_commit_on_path()) {
    log::warn(kTarget,
              "pre-commit config present but pre-commit binary not on PATH; skipping hooks. Install pre-commit in "
              "the workspace venv to enable.");
    return HookOutcome{};
  }
  log::event(log::Level::Debug, kTarget, "running pre-commit hooks", {{"root", root.string()}});
  auto ran = run_captured({"pre-commit", "run", "--hook-stage", "commit", "--all-files"}, root.c_str());
  if (!ran) return fail(os_error("spawn pre-commit", ran.error()));
  if (WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0) return HookOutcome{HookOutcome::Kind::Passed, {}, {}};

  HookOutcome outcome{.kind = HookOutcome::Kind::Failed,
                      .out = utf8::decode_lossy(ran->out),
                      .err = utf8::decode_lossy(ran->err)};
  const std::string joined = outcome.out + "\n" + outcome.err;
  if (joined.find("files were modified by this hook") != std::string::npos ||
      joined.find("hook would have made changes") != std::string::npos) {
    outcome.kind = HookOutcome::Kind::Modified;
  }
  return outcome;
}

}  // namespace moxel::git::hooks
