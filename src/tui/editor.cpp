/*
 * Runs an external editor on a plan file and creates that file. editor_command picks the command
 * text, editor_argv turns it into a program and arguments with the file appended, and run_editor
 * spawns that program in the caller's process group with the standard streams inherited, then
 * blocks until it exits. create_plan_file writes the markdown under a fresh ULID name, and removes
 * the file again when the write or the close fails.
 */
#include "tui/editor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "util/child_process.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel::tui::editor {

namespace {

// A set but empty variable counts as set and comes back as an empty string; editor_argv later
// turns such a command into "vi".
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string editor_command() {
  if (auto e = env_text("EDITOR")) return *e;
  if (auto v = env_text("VISUAL")) return *v;
  return "vi";
}

std::vector<std::string> editor_argv(std::string_view command, const std::filesystem::path& file) {
  std::vector<std::string> argv;
  // The split has no quoting: "nano -w" and file p give ["nano", "-w", p].
  for (const auto word : utf8::split_white_space(command)) argv.emplace_back(word);
  if (argv.empty()) argv.emplace_back("vi");
  argv.push_back(file.string());
  return argv;
}

Result<ExitStatus> run_editor(std::string_view command, const std::filesystem::path& file,
                              const std::function<void(std::shared_ptr<ChildExit>)>& started) {
  auto argv = editor_argv(command, file);
  SpawnOptions options;
  // argv always holds at least the file, so front() is defined even for a command with no word.
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.env = Environment::inherited();
  options.stdin_mode = SpawnOptions::Stdin::Inherit;
  options.stdout_mode = SpawnOptions::Output::Inherit;
  options.stderr_mode = SpawnOptions::Output::Inherit;
  // In the terminal's foreground group, so that it may read the terminal.
  options.own_process_group = false;
  // Bare program names such as "vi" are looked up on PATH.
  options.search_path = true;
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(os_error(child.error()));
  // The callback runs before the wait, so the exit state is available to another thread while this
  // one blocks.
  if (started) started(child->exit());
  return child->exit()->wait_blocking();
}

std::string describe_status(const ExitStatus& status) {
  if (status.exited()) return fmt::format("exit status: {}", status.code());
  if (status.signaled()) {
    return fmt::format("signal: {}{}", status.signal(), status.core_dumped() ? " (core dumped)" : "");
  }
  return status.describe();
}

Result<std::filesystem::path> create_plan_file(std::string_view markdown) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(os_error(ec).context("create temp plan file"));
  auto path = dir / fmt::format("moxel-plan-{}.md", ulid::generate());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os_error(errno).context("create temp plan file"));
  // The partly written file is unlinked so that a failed seed leaves nothing behind.
  if (int err = write_all(fd.get(), markdown)) {
    ::unlink(path.c_str());
    return fail(os_error(err).context("seed temp plan file"));
  }
  // A close failure is treated like a write failure, since buffered data may only fail to land at
  // close.
  if (int err = fd.close()) {
    ::unlink(path.c_str());
    return fail(os_error(err).context("seed temp plan file"));
  }
  return path;
}

}  // namespace moxel::tui::editor
