#pragma once
// A spawned coroutine that can be joined (also within a time limit) and
// aborted. Each task runs on a strand of its own, so that an abort is
// delivered between the task's own steps and never races them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "util/log.h"

namespace moxel {

class TaskHandle {
 public:
  // Starts `body` at once; `name` labels its failure in the log. With a
  // span, every step of the task runs inside it.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, std::string name,
                          boost::asio::awaitable<void> body, log::Span span = {});

  bool finished() const;
  // Waits until the task has ended.
  boost::asio::awaitable<void> join() const;
  // True when the task ended within the limit.
  boost::asio::awaitable<bool> join_for(std::chrono::milliseconds limit) const;
  // Cancels the operation the task waits on (it then ends with an error).
  void abort() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a task that yields a value leaves behind: the value, or the text of
// the exception that ended it instead (empty when it never ended).
template <class T>
struct TaskResult {
  std::optional<T> value;
  std::string failure;
};

// The body of a task whose value is wanted: runs `body` and stores what it
// yields, or what it threw, in `slot`.
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body, std::shared_ptr<TaskResult<T>> slot) {
  try {
    slot->value.emplace(co_await std::move(body));
  } catch (const std::exception& e) {
    slot->failure = e.what();
  } catch (...) {
    slot->failure = "unknown exception";
  }
}

// Coroutine note: g++ 12 destroys twice a temporary that is converted inside
// a co_await expression (a record converted to its variant, a lambda with
// captures turned into a std::function, an awaitable built inside `||`).
// Such values are built as named locals first; the places that do so point
// here with "named locals (see util/task.h)".

// Sleeps on the current coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace moxel
