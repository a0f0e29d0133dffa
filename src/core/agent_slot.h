#pragma once
// The agent slot: at most one agent run in flight, and the cancel signal of
// the one that is.
//
// `agent_in_flight` is taken by an acquire-release swap and cleared by a
// release store; `agent_cancel` holds the run's cancel notification. Both
// change together under one asynchronous mutex (start and finish), so a
// cancel never finds the flag set and the slot empty, or the slot holding a
// finished run's signal.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "util/async_mutex.h"
#include "util/notify.h"

namespace moxel::core {

class AgentSlot {
 public:
  AgentSlot() = default;
  AgentSlot(const AgentSlot&) = delete;
  AgentSlot& operator=(const AgentSlot&) = delete;

  // Takes the slot for a new run with its cancel signal (replacing any left
  // there); false, changing nothing, when a run is already in flight.
  boost::asio::awaitable<bool> start(std::shared_ptr<Notify> cancel);
  // Wakes whatever the run in flight waits on now; nothing without a run.
  boost::asio::awaitable<void> cancel();
  // The run has ended: the flag goes false and the signal is dropped.
  boost::asio::awaitable<void> finish();

  // The cancel signal of the run in flight, if any.
  boost::asio::awaitable<std::shared_ptr<Notify>> cancel_signal();
  bool in_flight() const { return agent_in_flight.load(std::memory_order_acquire); }

 private:
  AsyncMutex mutex_;  // guards agent_cancel and every change of agent_in_flight
  std::shared_ptr<Notify> agent_cancel;
  std::atomic<bool> agent_in_flight{false};
};

}  // namespace moxel::core
