#pragma once
// The agent run: one `agent_run` operation's loop over model calls and tool
// calls.
//
// It journals the prompt, then loops: budget check, conversation rebuilt
// from the whole journal, one model call (its own task, see call.h), at most
// one tool call (the last one the answer asked for), repetition check. It
// ends when the model answers without a tool call, the budget is spent, the
// run is cancelled or the model call fails, and journals one `agent_turn`
// with the run's totals. A failed journal write ends it at once, without
// `agent_turn`.
//
// Whichever way it ends, the run clears the session's agent-in-flight flag
// and empties the agent slot, so the next `agent_run` is admitted.
//
// A cancel is never lost: the run takes its ticket on the cancel
// notification when it is created, before the dispatcher publishes the
// notification, so a cancel given while a tool runs, during a back-off pause
// or between steps stops the run at its next step.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/session_fwd.h"

namespace moxel {
class Notify;
}

namespace moxel::config {
struct AgentSettings;
}

namespace moxel::agent {

class Provider;

struct RunLimits {
  std::uint32_t max_iterations = 64;   // model calls per budget window
  std::uint32_t max_resets = 3;        // budget resets per run
  std::uint32_t doom_repeat_limit = 5; // streak length that trips the repetition guard

  // The configured limits, each one left unset at its default above.
  static RunLimits from(const config::AgentSettings& settings);
};

// The run task. Create it before `cancel` is reachable by `agent_cancel`.
boost::asio::awaitable<void> run_agent(std::string prompt, core::SessionHandle session,
                                       std::shared_ptr<Provider> provider, RunLimits limits,
                                       std::shared_ptr<Notify> cancel);

// The user messages the run adds when it steps in.
std::string budget_nudge(std::uint32_t max_iterations, std::uint32_t resets_remaining);
std::string streak_nudge(std::uint32_t count, std::string_view outcome_class, std::string_view key);
std::string cycle_nudge(std::uint32_t period, std::string_view key);

// True when the text is empty or only white space.
bool is_blank(std::string_view text);

}  // namespace moxel::agent
