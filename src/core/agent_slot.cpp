/*
 * Serialises every change to the slot behind one asynchronous mutex. `start` and `finish` pair up
 * around each run.
 */
#include "core/agent_slot.h"

namespace moxel::core {

namespace net = boost::asio;

net::awaitable<bool> AgentSlot::start(std::shared_ptr<Notify> cancel) {
  auto guard = co_await mutex_.lock();
  // `exchange` returns the previous flag. If it was true, the running run keeps its signal.
  if (agent_in_flight.exchange(true, std::memory_order_acq_rel)) co_return false;
  agent_cancel = std::move(cancel);
  co_return true;
}

net::awaitable<void> AgentSlot::cancel() {
  auto guard = co_await mutex_.lock();
  if (agent_cancel) agent_cancel->notify_waiters();
}

net::awaitable<void> AgentSlot::finish() {
  auto guard = co_await mutex_.lock();
  agent_in_flight.store(false, std::memory_order_release);
  agent_cancel.reset();
}

net::awaitable<std::shared_ptr<Notify>> AgentSlot::cancel_signal() {
  auto guard = co_await mutex_.lock();
  co_return agent_cancel;
}

}  // namespace moxel::core
