/*
 * Finds a Python interpreter on PATH and starts the kernel runner under it. find_python_in splits
 * PATH and tests each candidate with is_executable_file. spawn builds a protocol pipe and passes
 * its write end to the child, along with a fresh barrier token in the environment. It returns the
 * child, the pipe's read end and the token as a SpawnedKernel. Failures come back as
 * KernelStartError, which to_error turns into an Error.
 */
#include "kernel/process.h"

#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel/protocol.h"
#include "kernel/python_env.h"

namespace moxel::kernel::process {

std::string KernelStartError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "no python interpreter found (tried python3, python). Set --python to override.";
    case Kind::Spawn:
      return fmt::format("failed to spawn {}: {}", path_, ::strerror(os_error_));
    case Kind::Pipe:
      return fmt::format("failed to create kernel protocol pipe: {}", ::strerror(os_error_));
  }
  return {};
}

// NotFound has no OS error; the other kinds put the strerror text first, with the message added as
// context.
Error KernelStartError::to_error() const {
  if (kind_ == Kind::NotFound) return Error(message());
  return Error(::strerror(os_error_)).context(message());
}

namespace {

// Keeps empty pieces: "/a::/b:" gives "/a", "", "/b", "", and an empty string gives one empty
// piece.
std::vector<std::string> split_colons(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = s.find(':', start);
    parts.emplace_back(s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st{};
  // stat follows symlinks, so a link to an interpreter counts; any one of the owner, group or
  // other execute bits is enough.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string_view> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Kernel starts happen one after another.
std::mutex spawn_mutex;

}  // namespace

std::expected<std::filesystem::path, KernelStartError> find_python_in(std::optional<std::string_view> path_var) {
  if (!path_var) return std::unexpected(KernelStartError::not_found());
  const auto dirs = split_colons(*path_var);
  // The name loop is outside the directory loop, so python3 anywhere on PATH wins over python in
  // an earlier directory.
  for (const char* name : {"python3", "python"}) {
    for (const auto& dir : dirs) {
      // An empty entry gives a bare relative name, which stat resolves against the working
      // directory.
      const std::filesystem::path candidate = dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::unexpected(KernelStartError::not_found());
}

std::expected<std::filesystem::path, KernelStartError> find_python() { return find_python_in(env_var("PATH")); }

std::expected<SpawnedKernel, KernelStartError> spawn(const std::filesystem::path& python,
                                                     const std::optional<std::filesystem::path>& workspace_root) {
  std::lock_guard lock(spawn_mutex);

  // The pipe is made before the child, so its write end can be handed over as the protocol
  // descriptor.
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(KernelStartError::pipe(pipe.error()));

  SpawnOptions options;
  options.program = python;
  // The lifeline guard goes first: it must fork before the runner starts
  // anything.
  options.args = {"-c", fmt::format("{}\n{}", embedded::lifeline_guard, embedded::kernel_runner)};
  options.lifeline = true;
  // What a cell left in the kernel's group goes with the kernel.
  options.kill_group_on_exit = true;
  options.env = python_environment(workspace_root);
  options.env.set("MOXEL_PROTOCOL_FD", "3");
  std::string token = new_barrier_token();
  options.env.set("MOXEL_BARRIER_TOKEN", token);
  // Users expect cells to run where their files are.
  if (workspace_root) options.cwd = *workspace_root;
  options.protocol_fd = pipe->write.get();

  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(KernelStartError::spawn(python.string(), child.error()));
  // Only the child (and what it starts) may hold the write end from now on.
  pipe->write.reset();
  return SpawnedKernel{std::move(*child), std::move(pipe->read), std::move(token)};
}

}  // namespace moxel::kernel::process
