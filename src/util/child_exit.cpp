/*
 * Decodes wait statuses and watches each child on its own detached thread, which waits for that
 * pid alone with waitid and WNOWAIT and then reaps it under mutex_. The thread publishes status_
 * and wakes both kinds of waiter: coroutines through exited_ and blocking callers through
 * exited_cv_. signal and signal_group test reaped_ under that same mutex, so they act only while
 * the pid is still reserved. stop_group escalates through them.
 */
#include "util/child_exit.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "util/task.h"

namespace moxel {

using namespace boost::asio::experimental::awaitable_operators;

// After a failed wait raw_ is 0, which WIFEXITED would read as exit 0, so error_ is checked first.
bool ExitStatus::exited() const { return error_ == 0 && WIFEXITED(raw_); }
int ExitStatus::code() const { return WEXITSTATUS(raw_); }
bool ExitStatus::signaled() const { return error_ == 0 && WIFSIGNALED(raw_); }
int ExitStatus::signal() const { return WTERMSIG(raw_); }
bool ExitStatus::core_dumped() const {
#ifdef WCOREDUMP
  return signaled() && WCOREDUMP(raw_);
#else
  return false;
#endif
}

std::string ExitStatus::describe() const {
  if (error_ != 0) return fmt::format("wait failed: {}", ::strerror(error_));
  if (exited()) return fmt::format("exit status {}", code());
  if (signaled()) return fmt::format("signal {} ({})", signal(), ::strsignal(signal()));
  return fmt::format("wait status {}", raw_);
}

// The thread's lambda holds a copy of self, which keeps the object alive until run returns. A
// system_error with code 0 is mapped to EAGAIN, so a failure always carries an errno.
std::expected<std::shared_ptr<ChildExit>, int> ChildExit::watch(pid_t pid, OnExit on_exit) {
  try {
    auto self = std::make_shared<ChildExit>(pid, on_exit);
    std::thread([self] { self->run(); }).detach();
    return self;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value() != 0 ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

namespace {

// The wait status a reaping wait would give, from what waitid told without
// reaping.
ExitStatus status_of(const siginfo_t& info) {
  // Rebuilds the layout the W macros decode: exit 3 gives 0x300, a core-dumping SIGSEGV (11) gives
  // 0x8b, and a plain SIGKILL stays 9.
  switch (info.si_code) {
    case CLD_EXITED: return ExitStatus::from_wait((info.si_status & 0xff) << 8);
    case CLD_DUMPED: return ExitStatus::from_wait((info.si_status & 0x7f) | 0x80);
    default: return ExitStatus::from_wait(info.si_status & 0x7f);
  }
}

}  // namespace

void ChildExit::run() {
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child a zombie, so its pid and group id stay reserved while the status is
    // read.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int wait_errno = rc == 0 ? 0 : errno;
  // A held child's status is published at once, and then the thread blocks until release.
  // Meanwhile the zombie keeps its group reachable by signal_group.
  if (wait_errno == 0 && on_exit_ == OnExit::HoldUntilReleased) {
    {
      std::lock_guard lock(mutex_);
      status_ = status_of(info);
    }
    exited_cv_.notify_all();
    exited_.notify_waiters();
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  {
    // Reaping and setting reaped_ happen in one section under mutex_, so a signal either runs
    // before the reap or sees reaped_ and refuses.
    std::lock_guard lock(mutex_);
    if (wait_errno != 0) {
      status_ = ExitStatus::wait_failed(wait_errno);
    } else {
      // The leader is still a zombie here, so killpg cannot hit a reused group id.
      if (on_exit_ == OnExit::KillGroupThenReap) ::killpg(pid_, SIGKILL);
      int raw = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &raw, 0);
      } while (got < 0 && errno == EINTR);
      // A held child keeps the status it got from waitid. reaped_ is set even when waitpid failed,
      // so no signal goes out afterwards.
      if (on_exit_ != OnExit::HoldUntilReleased) {
        status_ = got == pid_ ? ExitStatus::from_wait(raw) : ExitStatus::wait_failed(errno);
      }
    }
    reaped_ = true;
  }
  exited_cv_.notify_all();
  exited_.notify_waiters();
}

void ChildExit::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::optional<ExitStatus> ChildExit::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

boost::asio::awaitable<ExitStatus> ChildExit::wait() const { return wait_exited(shared_from_this()); }

boost::asio::awaitable<bool> ChildExit::wait_for(std::chrono::milliseconds limit) const {
  return wait_exited_for(shared_from_this(), limit);
}

boost::asio::awaitable<ExitStatus> ChildExit::wait_exited(std::shared_ptr<const ChildExit> self) {
  co_await self->exited_.wait_until([&self] { return self->status().has_value(); });
  co_return *self->status();
}

boost::asio::awaitable<bool> ChildExit::wait_exited_for(std::shared_ptr<const ChildExit> self,
                                                        std::chrono::milliseconds limit) {
  if (self->status()) co_return true;
  // Named locals (see util/task.h).
  auto race = wait_exited(self) || sleep_for(limit);
  // Whichever side finishes first cancels the other. The answer is read from status, so an exit
  // that races the timer still counts.
  co_await std::move(race);
  co_return self->status().has_value();
}

ExitStatus ChildExit::wait_blocking() const {
  std::unique_lock lock(mutex_);
  exited_cv_.wait(lock, [this] { return status_.has_value(); });
  return *status_;
}

bool ChildExit::signal(int sig) const {
  std::lock_guard lock(mutex_);
  if (reaped_) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid_, sig) == 0;
}

bool ChildExit::signal_group(int sig) const {
  std::lock_guard lock(mutex_);
  if (reaped_) {
    errno = ESRCH;
    return false;
  }
  return ::killpg(pid_, sig) == 0;
}

namespace {

// False when the child has been reaped; a refused signal is only logged.
bool signal_or_log(const ChildExit& exit, std::string_view target, int sig) {
  // A refusal means the child is gone only once a status exists. Otherwise it is logged at debug
  // level and the escalation continues.
  if (exit.signal_group(sig)) return true;
  const int err = errno;
  if (exit.status()) return false;
  log::event(log::Level::Debug, target, "killpg failed",
             {{"pid", std::to_string(exit.pid())}, {"sig", std::to_string(sig)}, {"error", ::strerror(err)}});
  return true;
}

}  // namespace

boost::asio::awaitable<void> stop_group(std::shared_ptr<const ChildExit> exit, std::string_view log_target,
                                        std::string what, std::chrono::milliseconds step) {
  const std::string target(log_target);
  const std::string pid = std::to_string(exit->pid());
  // A held child that has exited takes this signal through its group, and wait_for then returns
  // true at once, so only SIGINT is sent.
  if (!signal_or_log(*exit, target, SIGINT)) co_return;
  if (co_await exit->wait_for(step)) co_return;
  log::event(log::Level::Warn, target, fmt::format("{} did not exit on SIGINT; sending SIGTERM", what), {{"pid", pid}});
  if (!signal_or_log(*exit, target, SIGTERM)) co_return;
  if (co_await exit->wait_for(step)) co_return;
  log::event(log::Level::Warn, target, fmt::format("{} still running; sending SIGKILL", what), {{"pid", pid}});
  signal_or_log(*exit, target, SIGKILL);
}

}  // namespace moxel
