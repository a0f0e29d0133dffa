#pragma once
// Waiting for one child's exit without taking anybody else's.
//
// A watcher thread waits for exactly its own process id (never "any child",
// which would steal the statuses that other owners wait for), first without
// reaping, so that signals sent through `signal` and `signal_group` can
// never reach a recycled process id: the id (and the group id of a child
// that leads its group) stays reserved by the zombie until the watcher reaps
// it under the same lock that the signalling takes. A child watched with
// `HoldUntilReleased` stays that zombie after its exit until its owner lets
// go, so that what it left in its group can still be signalled safely.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// Always owned by a shared_ptr (see watch); its coroutines hold a reference
// for their whole run.
class ChildExit : public std::enable_shared_from_this<ChildExit> {
 public:
  enum class OnExit {
    Reap,
    // For a child that leads its own group: SIGKILL to what is left of the
    // group while the exited leader still holds the group's id, then reap.
    KillGroupThenReap,
    // For a child that leads its own group: once it has exited its status is
    // known (`status`, `wait`), but it is reaped only after `release`, and
    // until then `signal_group` still reaches what is left of its group.
    HoldUntilReleased,
  };

  // Starts watching a child of this process; fails with errno when the
  // watcher cannot be started (the child is then still the caller's).
  static std::expected<std::shared_ptr<ChildExit>, int> watch(pid_t pid, OnExit on_exit = OnExit::Reap);

  pid_t pid() const { return pid_; }
  // The status once the child has exited (and, but for a held child, been
  // reaped).
  std::optional<ExitStatus> status() const;
  // Waits until the child has exited.
  boost::asio::awaitable<ExitStatus> wait() const;
  // The same within a time limit; true when it has exited.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) const;
  // The same, blocking the calling thread (for callers off the run time).
  ExitStatus wait_blocking() const;
  // Sends a signal to the process (not its group) while it is not reaped;
  // false when it is gone or kill failed (errno then tells why).
  bool signal(int sig) const;
  // Sends a signal to the process group whose id is the child's, while the
  // child is not reaped; false otherwise (errno then tells why).
  bool signal_group(int sig) const;
  // A held child is reaped once it has exited (at once when it has); for
  // others this does nothing. Idempotent.
  void release();

  ChildExit(pid_t pid, OnExit on_exit) : pid_(pid), on_exit_(on_exit) {}

 private:
  static boost::asio::awaitable<ExitStatus> wait_exited(std::shared_ptr<const ChildExit> self);
  static boost::asio::awaitable<bool> wait_exited_for(std::shared_ptr<const ChildExit> self,
                                                      std::chrono::milliseconds limit);
  void run();

  const pid_t pid_;
  const OnExit on_exit_;
  mutable std::mutex mutex_;  // guards status_, reaped_, released_ and the reaping itself
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
  bool released_ = false;  // a held child may be reaped
  std::condition_variable released_cv_;  // with mutex_
  Notify exited_;
  mutable std::condition_variable exited_cv_;  // with mutex_, for wait_blocking
};

// The stop sequence for a child that leads its own group: SIGINT to the
// group, then up to `step` for the child to exit; SIGTERM, `step`;
// SIGKILL, without waiting. Whether it is gone is judged by the child alone,
// and nothing is sent once it has been reaped (a held child that has exited
// gets the first signal only, which reaches what it left in its group). The warnings name it `what`
// ("script did not exit on SIGINT; sending SIGTERM") under `log_target`.
boost::asio::awaitable<void> stop_group(std::shared_ptr<const ChildExit> exit, std::string_view log_target,
                                        std::string what, std::chrono::milliseconds step);

}  // namespace moxel
