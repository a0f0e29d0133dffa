#pragma once
// Starting the kernel: finding a Python interpreter on PATH and spawning it
// with the embedded runner program behind the lifeline guard
// (`python -c <guard><runner>`), its three standard streams piped to the
// daemon and a fourth pipe, the protocol pipe, whose write end the child
// holds as descriptor 3, and the daemon's lifeline as descriptor 4. The
// child leads a process group of its own and runs in the workspace root;
// the group ends with the kernel, and with the daemon.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/child_process.h"
#include "util/embedded.h"
#include "util/error.h"

namespace moxel::kernel::process {

// Why the kernel cannot be started.
class KernelStartError {
 public:
  enum class Kind { NotFound, Spawn, Pipe };

  static KernelStartError not_found() { return KernelStartError(Kind::NotFound, {}, 0); }
  static KernelStartError spawn(std::string path, int os_error) {
    return KernelStartError(Kind::Spawn, std::move(path), os_error);
  }
  static KernelStartError pipe(int os_error) { return KernelStartError(Kind::Pipe, {}, os_error); }

  Kind kind() const { return kind_; }
  int os_error() const { return os_error_; }
  std::string message() const;
  // The message with the operating system's error as its cause.
  Error to_error() const;

 private:
  KernelStartError(Kind kind, std::string path, int os_error)
      : kind_(kind), path_(std::move(path)), os_error_(os_error) {}
  Kind kind_;
  std::string path_;
  int os_error_;
};

// What a successful start hands to the kernel handle.
struct SpawnedKernel {
  ChildProcess child;
  UniqueFd protocol;  // read end of the protocol pipe, close-on-exec
  std::string barrier_token;  // chosen for this start, given in MOXEL_BARRIER_TOKEN
};

// The first python3 on PATH, else the first python; `path_var` is PATH's value
// (none when unset). An empty entry stands for the working directory.
std::expected<std::filesystem::path, KernelStartError> find_python_in(std::optional<std::string_view> path_var);
std::expected<std::filesystem::path, KernelStartError> find_python();

// Starts the kernel. Kernel starts are serialised by a process-wide lock.
std::expected<SpawnedKernel, KernelStartError> spawn(const std::filesystem::path& python,
                                                     const std::optional<std::filesystem::path>& workspace_root);

}  // namespace moxel::kernel::process
