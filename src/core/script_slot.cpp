/*
 * Keeps one shared script handle behind an async mutex: set and get copy it in or out under the
 * lock, and clear resets it and only then wakes the waiters on cleared_. wait_gone loops until the
 * slot holds another handle or its deadline passes.
 */
#include "core/script_slot.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/task.h"

namespace moxel::core {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

net::awaitable<void> ScriptSlot::set(std::shared_ptr<scripts::ScriptHandle> script) {
  auto guard = co_await mutex_.lock();
  current_script = std::move(script);
}

net::awaitable<void> ScriptSlot::clear() {
  {
    auto guard = co_await mutex_.lock();
    current_script.reset();
  }
  cleared_.notify_waiters();
}

net::awaitable<std::shared_ptr<scripts::ScriptHandle>> ScriptSlot::get() {
  auto guard = co_await mutex_.lock();
  co_return current_script;
}

net::awaitable<void> ScriptSlot::wait_gone(const std::shared_ptr<scripts::ScriptHandle>& script,
                                           std::chrono::steady_clock::time_point until) {
  for (;;) {
    // The ticket comes before the check, so a clear between the check and the wait still ends this
    // wait.
    const auto ticket = cleared_.prepare();
    {
      auto guard = co_await mutex_.lock();
      if (current_script != script) co_return;
    }
    if (std::chrono::steady_clock::now() >= until) co_return;
    auto cleared = cleared_.wait(ticket);
    auto sleep = sleep_until(until);
    auto race = std::move(cleared) || std::move(sleep);
    co_await std::move(race);
  }
}

}  // namespace moxel::core
