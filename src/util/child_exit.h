#pragma once
// Waiting for one child's exit without taking anybody else's.
//
// A watcher thread waits for exactly its own process id (never "any child",
// which would steal the statuses that other owners wait for), first without
// reaping, so that signals sent through `signal` can never reach a recycled
// process id: the id stays reserved by the zombie until the watcher reaps it
// under the same lock that `signal` takes.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/notify.h"

namespace moxel {

// A wait(2) status, or the errno of a failed wait.
class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus from_wait(int raw) { return ExitStatus(raw, 0); }
  static ExitStatus wait_failed(int err) { return ExitStatus(0, err); }

  bool wait_ok() const { return error_ == 0; }
  int wait_error() const { return error_; }
  bool exited() const;
  int code() const;  // when exited()
  bool signaled() const;
  int signal() const;  // when signaled()
  bool core_dumped() const;  // when signaled()
  bool success() const { return exited() && code() == 0; }
  // "exit status 3", "signal 9 (Killed)", "wait failed: ..."
  std::string describe() const;

 private:
  ExitStatus(int raw, int err) : raw_(raw), error_(err) {}
  int raw_ = 0;
  int error_ = 0;
};

class ChildExit {
 public:
  // Starts watching a child of this process.
  static std::shared_ptr<ChildExit> watch(pid_t pid);

  pid_t pid() const { return pid_; }
  // The status once the child has been reaped.
  std::optional<ExitStatus> status() const;
  // Waits until the child has been reaped.
  boost::asio::awaitable<ExitStatus> wait() const;
  // The same, blocking the calling thread (for callers off the run time).
  ExitStatus wait_blocking() const;
  // Sends a signal to the process (not its group) while it is not reaped;
  // false when it is gone or kill failed (errno then tells why).
  bool signal(int sig) const;

  explicit ChildExit(pid_t pid) : pid_(pid) {}

 private:
  void run();

  const pid_t pid_;
  mutable std::mutex mutex_;  // guards status_ and the reaping itself
  std::optional<ExitStatus> status_;
  Notify reaped_;
  mutable std::condition_variable reaped_cv_;  // with mutex_, for wait_blocking
};

}  // namespace moxel
