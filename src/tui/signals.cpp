/*
 * Routes SIGHUP, SIGTERM, SIGINT and SIGWINCH to one handler that only touches lock-free atomics
 * and writes one byte to a non-blocking self-pipe. A coroutine awaits a private duplicate of the
 * pipe's read end and turns those bytes into on_quit and on_resize calls on the executor.
 * watch_daemon, daemon_interrupted and forget_daemon keep g_daemon current, so that a second quit
 * signal can stop the started daemon from inside the handler. stop() cancels the pending read, and
 * ended() waits on the Notify that the task's completion fires.
 */
#include "tui/signals.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "tui/terminal.h"
#include "util/child_process.h"
#include "util/notify.h"
#include "util/os_error.h"

namespace moxel::tui::signals {

namespace net = boost::asio;

namespace {

// Shared with the handlers: lock-free atomics, and the pipe's ends, which
// are set before any handler is installed and never change.
std::atomic<int> g_quit{0};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_editing{false};
std::atomic<pid_t> g_daemon{0};
std::atomic<bool> g_daemon_interrupted{false};
int g_wake_read = -1;
int g_wake_write = -1;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Any byte will do: the reader only drains the pipe and then rereads the atomics, so several
// signals collapsing into one wake-up lose nothing.
void wake() {
  const char byte = 0;
  // A full pipe is awake already.
  (void)!::write(g_wake_write, &byte, 1);
}

// The signal is masked while its own handler runs, so it is reset to SIG_DFL and unblocked before
// raise(), which lets the process end with that signal's own status. _exit(128 + sig) is reached
// only if the default action does not terminate; for SIGTERM (15) that gives 143.
[[noreturn]] void end_at_once(int sig) {
  terminal::restore_from_signal();
  if (const pid_t daemon = g_daemon.load(); daemon > 0) {
    ::kill(daemon, g_daemon_interrupted.load() ? SIGKILL : SIGINT);
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void on_signal(int sig) {
  // write() and kill() in the handler may change errno under the code that was interrupted, so it
  // is restored on the way out.
  const int saved_errno = errno;
  if (sig == SIGWINCH) {
    g_resized = true;
    wake();
  } else if (!(sig == SIGINT && g_editing)) {
    int first = 0;
    // Only the first quit signal wins the exchange from 0. A later one finds `first` non-zero and
    // ends the process at once, unless it is a SIGHUP following a recorded SIGHUP.
    if (g_quit.compare_exchange_strong(first, sig)) {
      wake();
    } else if (!(sig == SIGHUP && first == SIGHUP)) {
      end_at_once(sig);
    }
  }
  errno = saved_errno;
}

Result<void> install_once() {
  auto pipe = make_pipe();
  if (!pipe) return fail(os_error(pipe.error()).context("make signal wake-up pipe"));
  // Only the write end is non-blocking, so wake() can never stall inside a handler; the read end
  // is the one the watch waits on.
  if (::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(os_error(errno).context("make signal wake-up pipe"));
  }
  // Both ends are stored before any sigaction, so a handler never writes to -1.
  g_wake_read = pipe->read.release();
  g_wake_write = pipe->write.release();
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGWINCH}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(os_error(errno).context("install signal handlers"));
  }
  return {};
}

}  // namespace

Result<void> install() {
  static std::once_flag once;
  static Result<void> installed;
  // A failed install is cached as well, so every later caller gets the same result and nothing is
  // retried.
  std::call_once(once, [] { installed = install_once(); });
  return installed;
}

int quit_signal() { return g_quit.load(); }
bool take_resized() { return g_resized.exchange(false); }
void set_editing(bool editing) { g_editing = editing; }

void watch_daemon(pid_t pid) {
  g_daemon_interrupted = false;
  g_daemon = pid;
}

void daemon_interrupted(pid_t pid) {
  if (g_daemon.load() == pid) g_daemon_interrupted = true;
}

void forget_daemon(pid_t pid) {
  pid_t expected = pid;
  g_daemon.compare_exchange_strong(expected, 0);
}

struct SignalWatch::Impl {
  Impl(const net::any_io_executor& ex, Handlers h) : wake(ex), handlers(std::move(h)) {}
  net::posix::stream_descriptor wake;
  Handlers handlers;
  // On the executor: set by stop(), looked at before every wait.
  bool stopping = false;
  bool quit_told = false;
  std::atomic<bool> done = false;
  Notify finished;
};

namespace {

net::awaitable<void> watch(std::shared_ptr<SignalWatch::Impl> self) {
  for (;;) {
    // A wake-up that was already on its way when stop() ran ends here, not
    // in another wait that nothing would end.
    if (self->stopping) co_return;
    // The atomics are read before each wait, so a signal recorded before start() is reported at
    // once. on_quit fires at most once per watch, while on_resize fires each time take_resized
    // finds a mark.
    if (!self->quit_told && quit_signal() != 0) {
      self->quit_told = true;
      self->handlers.on_quit();
    }
    if (take_resized()) self->handlers.on_resize();
    char drained[64];
    auto [ec, n] = co_await self->wake.async_read_some(net::buffer(drained), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

SignalWatch::SignalWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalWatch::~SignalWatch() = default;

std::shared_ptr<SignalWatch> SignalWatch::start(const net::any_io_executor& executor, Handlers handlers) {
  auto impl = std::make_shared<Impl>(executor, std::move(handlers));
  if (install()) {
    // The watch gets its own CLOEXEC duplicate because the stream_descriptor closes its descriptor
    // when destroyed, and the shared g_wake_read must stay open.
    const int fd = ::fcntl(g_wake_read, F_DUPFD_CLOEXEC, 0);
    boost::system::error_code ignored;
    if (fd >= 0) impl->wake.assign(fd, ignored);
  }
  // Without the pipe the task ends at its first wait: no signal then ends the client but the default way.
  net::co_spawn(executor, watch(impl), [impl](std::exception_ptr) {
    impl->done = true;
    impl->finished.notify_waiters();
  });
  return std::shared_ptr<SignalWatch>(new SignalWatch(impl));
}

void SignalWatch::stop() {
  impl_->stopping = true;
  boost::system::error_code ignored;
  // cancel() makes a pending read finish with an error. If the read had already completed, the
  // stopping flag ends the loop at its next check.
  impl_->wake.cancel(ignored);
}

net::awaitable<bool> SignalWatch::ended(std::chrono::steady_clock::time_point deadline) {
  auto impl = impl_;  // kept by this frame; the lambda holds a plain pointer (see util/task.h)
  Impl* self = impl.get();
  co_return co_await self->finished.wait_until([self] { return self->done.load(); }, deadline);
}

}  // namespace moxel::tui::signals
