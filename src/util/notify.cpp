#include "util/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "util/task.h"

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

namespace {

// Removes a waiter's slot again, whatever ends the wait.
struct Unregister {
  std::shared_ptr<Notify::State> state;
  Wake* wake;
  ~Unregister() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    std::erase_if(state->waiters, [&](const auto& w) { return w.get() == wake; });
  }
};

// Registers `wake` unless a notification newer than the ticket was given.
bool register_waiter(const std::shared_ptr<Notify::State>& state, Notify::Ticket ticket,
                     const std::shared_ptr<Wake>& wake) {
  std::lock_guard lock(state->mutex);
  if (state->generation != ticket) return false;
  state->waiters.push_back(wake);
  return true;
}

// A wait ended by cancellation ends with operation_aborted.
void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == net::error::operation_aborted || ec == net::experimental::error::channel_cancelled) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

}  // namespace

net::awaitable<void> Notify::wait(Ticket ticket) const {
  auto executor = co_await net::this_coro::executor;
  auto wake = std::make_shared<Wake>(executor, 1);
  if (!register_waiter(state_, ticket, wake)) co_return;
  // The wake-up comes from whatever thread notifies, possibly one outside the
  // run time (a child's exit watcher): keep the run time from running out of
  // work meanwhile.
  auto work = net::make_work_guard(executor);
  Unregister unregister{state_, wake.get()};
  auto received = co_await wake->async_receive(net::as_tuple(net::use_awaitable));
  throw_if_cancelled(std::get<0>(received));
}

net::awaitable<void> Notify::wait_either(const Notify& a, Ticket a_ticket, const Notify& b, Ticket b_ticket) {
  auto executor = co_await net::this_coro::executor;
  // Two wake-ups may arrive; the second finds room and is dropped with the channel.
  auto wake = std::make_shared<Wake>(executor, 2);
  if (!register_waiter(a.state_, a_ticket, wake)) co_return;
  Unregister from_a{a.state_, wake.get()};
  if (!register_waiter(b.state_, b_ticket, wake)) co_return;
  Unregister from_b{b.state_, wake.get()};
  auto work = net::make_work_guard(executor);
  auto received = co_await wake->async_receive(net::as_tuple(net::use_awaitable));
  throw_if_cancelled(std::get<0>(received));
}

net::awaitable<void> Notify::wait_before(Ticket ticket, std::chrono::steady_clock::time_point deadline) const {
  using namespace net::experimental::awaitable_operators;
  // Named locals (see util/task.h).
  auto woke = wait(ticket);
  auto sleep = sleep_until(deadline);
  auto race = std::move(woke) || std::move(sleep);
  co_await std::move(race);
}

void Notify::notify_waiters() {
  // Waking goes through the waiter's own executor: completing the receive
  // here would resume the waiter inline, inside whatever the notifier is
  // doing (a coroutine in the middle of a step, a foreign thread). The posts
  // happen under the lock, while each waiter is still registered and so its
  // run time still has work: a waiter cancelled meanwhile unregisters only
  // after that, and a short-lived run time cannot be gone before the post.
  // (Posting never runs a handler inline.)
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  for (auto& w : state_->waiters) {
    net::post(w->get_executor(), [w] { w->try_send(boost::system::error_code{}); });
  }
  state_->waiters.clear();
}

}  // namespace moxel
