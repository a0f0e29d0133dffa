#pragma once
// The built-in system prompt (src/agent/system_prompt.md, embedded at build
// time); a readable `system_prompt_path` file replaces it.

#include <string_view>

namespace moxel::embedded {
extern const std::string_view system_prompt;
}

namespace moxel::agent {

inline std::string_view default_system_prompt() { return embedded::system_prompt; }

}  // namespace moxel::agent
