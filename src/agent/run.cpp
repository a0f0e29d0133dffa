#include "agent/run.h"

#include "core/session.h"
#include "util/log.h"

namespace moxel::agent {

namespace {

// Ends the run: the flag and the slot are cleared together, under the slot's
// lock, so an `agent_cancel` never sees them half updated.
boost::asio::awaitable<void> release_slot(core::Session& session) {
  auto guard = co_await session.agent_cancel_mutex.lock();
  session.agent_in_flight.store(false, std::memory_order_release);
  session.agent_cancel.reset();
}

}  // namespace

boost::asio::awaitable<void> run_agent(std::string, core::SessionHandle session, std::shared_ptr<Provider>,
                                       RunLimits, std::shared_ptr<Notify>) {
  log::event(log::Level::Error, "moxel::agent", "agent run failed", {{"error", "the agent loop is not built yet"}});
  co_await release_slot(*session);
}

}  // namespace moxel::agent
