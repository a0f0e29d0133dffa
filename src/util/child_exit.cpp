#include "util/child_exit.h"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace moxel {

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

std::shared_ptr<ChildExit> ChildExit::watch(pid_t pid) {
  auto self = std::make_shared<ChildExit>(pid);
  std::thread([self] { self->run(); }).detach();
  return self;
}

void ChildExit::run() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int wait_errno = rc == 0 ? 0 : errno;
  {
    std::lock_guard lock(mutex_);
    if (wait_errno != 0) {
      status_ = ExitStatus::wait_failed(wait_errno);
    } else {
      int raw = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &raw, 0);
      } while (got < 0 && errno == EINTR);
      status_ = got == pid_ ? ExitStatus::from_wait(raw) : ExitStatus::wait_failed(errno);
    }
  }
  reaped_cv_.notify_all();
  reaped_.notify_waiters();
}

std::optional<ExitStatus> ChildExit::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

boost::asio::awaitable<ExitStatus> ChildExit::wait() const {
  for (;;) {
    const auto ticket = reaped_.prepare();
    if (auto s = status()) co_return *s;
    co_await reaped_.wait(ticket);
  }
}

ExitStatus ChildExit::wait_blocking() const {
  std::unique_lock lock(mutex_);
  reaped_cv_.wait(lock, [this] { return status_.has_value(); });
  return *status_;
}

bool ChildExit::signal(int sig) const {
  std::lock_guard lock(mutex_);
  if (status_) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid_, sig) == 0;
}

}  // namespace moxel
