#pragma once
// Child processes started with posix_spawn and owned by an RAII handle.
//
// The child gets the descriptors the options name and nothing else: every
// descriptor this process creates is close-on-exec, and where the platform
// can, the spawn closes whatever else is open. SIGINT and SIGPIPE are reset
// to their defaults and the signal mask is cleared in the child, so that a
// daemon that ignores SIGPIPE does not pass that on. Dropping the handle
// before the child was reaped sends it SIGKILL (the process only, not its
// group); the exit watcher then reaps it.
//
// The lifeline: a pipe made once per process whose write end this process
// alone holds until it ends, however it ends. A child that asks for it gets
// the read end, and sees end of file on it once this process is gone; the
// kernel and the scripts use it to end their process groups with the
// daemon (src/kernel/lifeline.py).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_exit.h"
#include "util/fd.h"

namespace moxel {

// A pipe whose two ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Fails with errno.
std::expected<Pipe, int> make_pipe();

// The environment of this process as "NAME=value" texts, with changes.
class Environment {
 public:
  static Environment inherited();
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

struct SpawnOptions {
  enum class Stdin { Pipe, Null, Inherit };
  // Pipe: read through take_stdout/take_stderr; Inherit: this process's
  // stream; Fd: the descriptor in stdout_fd/stderr_fd (still the caller's).
  enum class Output { Pipe, Inherit, Fd };
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program
  Environment env;
  std::optional<std::filesystem::path> cwd;
  Stdin stdin_mode = Stdin::Pipe;
  Output stdout_mode = Output::Pipe;
  int stdout_fd = -1;
  Output stderr_mode = Output::Pipe;
  int stderr_fd = -1;
  // When set, this descriptor becomes descriptor 3 of the child.
  int protocol_fd = -1;
  bool own_process_group = true;
  // With its own group: once the child has exited, whatever is left of the
  // group is killed before the child is reaped.
  bool kill_group_on_exit = false;
  // With its own group: once the child has exited, it is reaped only after
  // `ChildExit::release`, so that its group can be signalled safely until
  // then (ChildExit::OnExit::HoldUntilReleased).
  bool hold_after_exit = false;
  // A program name without a slash is looked up in this process's PATH (as
  // execvp does) instead of taken relative to the working directory.
  bool search_path = false;
  // The read end of the lifeline becomes the child's next descriptor after
  // 2 (or 3), named in MOXEL_LIFELINE_FD. No other child sees that variable.
  bool lifeline = false;
};

// The environment variable that names a child's lifeline descriptor.
inline constexpr std::string_view kLifelineVar = "MOXEL_LIFELINE_FD";

// Ignores SIGPIPE in this process (once): a write to a pipe whose reader is
// gone must fail with EPIPE rather than end the daemon.
void ignore_sigpipe();

class ChildProcess {
 public:
  // Starts the child; fails with errno.
  static std::expected<ChildProcess, int> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const { return exit_->pid(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // The shared exit state: waiting, the status once reaped, signalling.
  const std::shared_ptr<ChildExit>& exit() const { return exit_; }
  // Sends a signal to the process itself while it is not reaped.
  bool kill(int sig) const { return exit_->signal(sig); }
  // Sends a signal to its group (when it leads one) while it is not reaped.
  bool kill_group(int sig) const { return exit_->signal_group(sig); }
  // Lets the child outlive this handle: it is no longer killed on drop but
  // still reaped; the returned state signals it and tells when it is gone.
  std::shared_ptr<ChildExit> release() { return std::move(exit_); }

 private:
  ChildProcess() = default;
  void kill_if_running();

  std::shared_ptr<ChildExit> exit_;
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace moxel
