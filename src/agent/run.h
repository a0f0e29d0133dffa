#pragma once
// The agent run: one `agent_run` operation's loop over model calls and tool
// calls. Whatever way it ends, it clears the session's agent slot.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/session_fwd.h"

namespace moxel {
class Notify;
}

namespace moxel::agent {

class Provider;

struct RunLimits {
  std::uint32_t max_iterations = 64;
  std::uint32_t max_resets = 3;
  std::uint32_t doom_repeat_limit = 5;
};

boost::asio::awaitable<void> run_agent(std::string prompt, core::SessionHandle session,
                                       std::shared_ptr<Provider> provider, RunLimits limits,
                                       std::shared_ptr<Notify> cancel);

}  // namespace moxel::agent
