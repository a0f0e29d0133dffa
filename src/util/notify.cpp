#include "util/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace moxel {

namespace net = boost::asio;
using Wake = net::experimental::concurrent_channel<void(boost::system::error_code)>;

// Each waiter parks on a one-slot channel of its own: channels are safe
// across threads and their receive supports per-operation cancellation.
struct Notify::State {
  std::mutex mutex;  // guards generation and waiters
  std::uint64_t generation = 0;
  std::vector<std::shared_ptr<Wake>> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

Notify::Ticket Notify::prepare() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

bool Notify::notified_since(Ticket ticket) const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != ticket;
}

net::awaitable<void> Notify::wait(Ticket ticket) const {
  auto executor = co_await net::this_coro::executor;
  auto wake = std::make_shared<Wake>(executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->generation != ticket) co_return;
    state_->waiters.push_back(wake);
  }
  auto state = state_;
  // The wake-up comes from whatever thread notifies, possibly one outside the
  // run time (a child's exit watcher): keep the run time from running out of
  // work meanwhile.
  auto work = net::make_work_guard(executor);
  // Whatever ends the wait, the waiter's slot is removed again.
  struct Unregister {
    std::shared_ptr<State> state;
    Wake* wake;
    ~Unregister() {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->waiters, [&](const auto& w) { return w.get() == wake; });
    }
  } unregister{state, wake.get()};
  auto received = co_await wake->async_receive(net::as_tuple(net::use_awaitable));
  const auto ec = std::get<0>(received);
  if (ec == net::error::operation_aborted || ec == net::experimental::error::channel_cancelled) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<Wake>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    woken.swap(state_->waiters);
  }
  // Waking goes through the waiter's own executor: completing the receive
  // here would resume the waiter inline, inside whatever the notifier is
  // doing (a coroutine in the middle of a step, a foreign thread).
  for (auto& w : woken) {
    net::post(w->get_executor(), [w] { w->try_send(boost::system::error_code{}); });
  }
}

}  // namespace moxel
