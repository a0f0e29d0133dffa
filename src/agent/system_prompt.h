#pragma once
// The built-in system prompt (src/agent/system_prompt.md, embedded at build
// time); a readable `system_prompt_path` file replaces it.

#include <string>
#include <string_view>

#include "config/config.h"

namespace moxel::embedded {
extern const std::string_view system_prompt;
}

namespace moxel::agent {

inline std::string_view default_system_prompt() { return embedded::system_prompt; }

// The prompt the configuration asks for: the `system_prompt_path` file when
// it can be read, else the built-in one (the fallback is logged).
std::string load_system_prompt(const config::MoxelConfig& cfg);

}  // namespace moxel::agent
