#include "git/hooks.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "util/child_process.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::git::hooks {

namespace {

constexpr std::string_view kTarget = "moxel::git::hooks";

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `program` found through PATH, in `dir` when given, with empty
// standard input, and reads both output pipes together until they close
// (so neither can fill up and stall the child). The capture pipes are
// close-on-exec at both ends, so no other spawn inherits them. Returns the
// errno on a failed start.
std::expected<Captured, int> run_captured(std::string program, std::vector<std::string> args,
                                          const std::filesystem::path* dir) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env = Environment::inherited();
  if (dir != nullptr) options.cwd = *dir;
  options.stdin_mode = SpawnOptions::Stdin::Null;
  options.own_process_group = false;
  options.search_path = true;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(child.error());
  const UniqueFd out = child->take_stdout(), err = child->take_stderr();

  Captured cap;
  std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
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
        fds[i].fd = -1;  // closed; the UniqueFd closes the descriptor
        --open_count;
      }
    }
  }
  cap.status = child->exit()->wait_blocking();
  return cap;
}

bool pre_commit_on_path() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    auto ran = run_captured("which", {"pre-commit"}, nullptr);
    found = ran && ran->status.success();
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
  auto ran = run_captured("pre-commit", {"run", "--hook-stage", "commit", "--all-files"}, &root);
  if (!ran) return fail(os_error("spawn pre-commit", ran.error()));
  if (ran->status.success()) return HookOutcome{HookOutcome::Kind::Passed, {}, {}};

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
