#pragma once
// The signals that end the terminal client (SIGHUP, SIGTERM, SIGINT) and the
// one that resizes it (SIGWINCH).
//
// Their handlers are installed before the client starts a daemon and stay
// until the process exits, so that a signal at any moment ends the client
// as a quit does: the first one is recorded and wakes the watch, and the
// client goes its usual way out, stopping a daemon it started and giving
// the terminal back. A second one while it exits ends it at once: the
// terminal is restored, the daemon it started gets SIGINT (SIGKILL when it
// had its SIGINT already, so that it is never left with less than the
// grace would have given it), and the signal then takes its default course.
// A hang-up after a hang-up is not a second signal: when a terminal closes,
// the kernel and the shell each send one. While the external editor has the
// terminal its Ctrl-C reaches the client too, and SIGINT is ignored.
//
// The handlers make async-signal-safe calls only: atomics, write(2) to a
// non-blocking wake-up pipe, kill(2), and the terminal's signal-safe
// restore.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "util/error.h"

namespace moxel::tui::signals {

// Installs the handlers, once per process.
Result<void> install();
// The first of SIGHUP, SIGTERM and SIGINT received, or 0.
int quit_signal();
// Takes the mark a size change left.
bool take_resized();
void set_editing(bool editing);

// The daemon this client started, for a second signal to stop.
void watch_daemon(pid_t pid);
// SIGINT is on its way to it: from now on a second signal sends SIGKILL.
void daemon_interrupted(pid_t pid);
// It is gone, or not ours to stop.
void forget_daemon(pid_t pid);

// A task on the client's strand that turns the handlers' wake-ups into calls
// of `on_quit` (once) and `on_resize`, until stopped.
class SignalWatch {
 public:
  struct Handlers {
    std::function<void()> on_quit;
    std::function<void()> on_resize;
  };
  // Installs the handlers if need be and starts the task on `executor`,
  // which stop() is called on too.
  static std::shared_ptr<SignalWatch> start(const boost::asio::any_io_executor& executor, Handlers handlers);
  ~SignalWatch();

  // Ends the task without waiting for another signal, even when a wake-up
  // is already on its way to it; on the executor.
  void stop();
  // Waits until the task has ended, or the deadline: true when it ended.
  boost::asio::awaitable<bool> ended(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  explicit SignalWatch(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace moxel::tui::signals
