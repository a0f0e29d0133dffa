/*
 * Runs each spawned coroutine on a new strand of its own and tracks its end through one shared
 * State held by every handle copy and by the completion handler. When the body ends, the
 * completion handler logs any failure other than operation_aborted, then posts a step onto the
 * strand that sets the done flag and wakes the joiners. join waits on that wakeup, join_for races
 * join against a timer, and abort posts a terminal cancellation onto the same strand, so
 * cancelling and the task's own steps never run at once.
 */
#include "util/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "util/log.h"
#include "util/log_asio.h"
#include "util/notify.h"

namespace moxel {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

// Lives as long as the longest holder among the handle copies, the completion handler and any
// posted step, each of which keeps its own shared_ptr.
struct TaskHandle::State {
  explicit State(net::strand<net::any_io_executor> s) : strand(std::move(s)) {}
  net::strand<net::any_io_executor> strand;
  net::cancellation_signal cancel;  // emitted on the strand only
  // Atomic so that finished() may read it from any thread; only the step posted by the completion
  // handler sets it.
  std::atomic<bool> done{false};
  Notify ended;
};

TaskHandle TaskHandle::spawn(const net::any_io_executor& executor, std::string name, net::awaitable<void> body,
                             log::Span span) {
  TaskHandle handle;
  // A fresh strand per task: the task's steps and the emit posted by abort() are serialised on it.
  handle.state_ = std::make_shared<State>(net::make_strand(executor));
  auto state = handle.state_;
  net::any_io_executor run_on = state->strand;
  // With a span the strand is wrapped so every step runs inside it; without one the plain strand
  // is the executor.
  if (span) run_on = log::with_span(state->strand, std::move(span));
  // Binding the handler to the signal's slot is what lets cancel.emit() cancel whatever operation
  // the coroutine is awaiting at that moment.
  net::co_spawn(run_on, std::move(body),
                net::bind_cancellation_slot(state->cancel.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                  if (e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const boost::system::system_error& ex) {
                      // operation_aborted is how an aborted task normally ends, so it is not
                      // reported as a failure.
                      if (ex.code() != net::error::operation_aborted) {
                        log::event(log::Level::Warn, "moxel::task", "task failed",
                                   {{"task", name}, {"error", ex.what()}});
                      }
                    } catch (const std::exception& ex) {
                      log::event(log::Level::Warn, "moxel::task", "task failed", {{"task", name}, {"error", ex.what()}});
                    } catch (...) {
                    }
                  }
                  // Marked done only after co_spawn has let go of the
                  // cancellation slot: a joiner may drop the last reference
                  // to the state (and the signal in it) at once.
                  net::post(state->strand, [state] {
                    state->done.store(true);
                    state->ended.notify_waiters();
                  });
                }));
  return handle;
}

// Reads only the atomic flag, so it needs no strand and does not wait.
bool TaskHandle::finished() const { return state_->done.load(); }

net::awaitable<void> TaskHandle::join() const {
  // The copy keeps the State alive for the whole wait even if this handle is destroyed meanwhile.
  auto state = state_;
  co_await state->ended.wait_until([&state] { return state->done.load(); });
}

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer uses the awaiting coroutine's own executor, so on a task strand the wakeup comes
  // back on that strand.
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  net::steady_timer timer(co_await net::this_coro::executor, t);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<bool> TaskHandle::join_for(std::chrono::milliseconds limit) const {
  // An ended task returns at once without starting a timer.
  if (finished()) co_return true;
  // Named locals (see util/task.h).
  auto race = join() || sleep_for(limit);
  auto result = co_await std::move(race);
  // The second check covers a task that ended just as the limit ran out, so a win by the timer
  // still counts as ended when done is set.
  co_return result.index() == 0 || finished();
}

void TaskHandle::abort() const {
  auto state = state_;
  // Posting rather than emitting here puts the cancellation between the task's steps; the captured
  // state keeps the signal alive until the emit has run.
  net::post(state->strand, [state] { state->cancel.emit(net::cancellation_type::terminal); });
}

}  // namespace moxel
