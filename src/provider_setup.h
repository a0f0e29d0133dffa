#pragma once
// Which model provider the daemon's agent talks to, chosen once at start-up.
//
// The choice is explicit when `--provider` or the configuration's
// `default_provider` names a kind; a failure to build it then stops the
// daemon. Otherwise the first kind whose credentials are found wins
// (ANTHROPIC_API_KEY, OPENAI_API_KEY, auth/openai.json, auth/chatgpt.json),
// and a failure to build it only disables the agent. No credentials at all
// leave the agent disabled; the daemon runs without it.

#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "util/error.h"

namespace moxel::agent {
class Provider;
}

namespace moxel {

struct ProviderOutcome {
  std::shared_ptr<agent::Provider> provider;  // null when the agent is disabled
  std::string model;                          // empty when disabled
  bool configured = false;
};

// Fails only for an unknown provider name or an explicit choice that
// cannot be built.
Result<ProviderOutcome> build_provider(const std::optional<std::string>& provider_flag,
                                       const std::optional<std::string>& model_flag,
                                       const std::optional<std::string>& base_url_flag,
                                       const config::MoxelConfig& cfg);

}  // namespace moxel
