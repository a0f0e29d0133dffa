#pragma once
// The environment block: the workspace described to the model once per
// agent run (root, platform, top-level entries, Python import roots and
// packages). The conversation builder puts it at the start of the first user
// message of every model call of that run.

#include <filesystem>
#include <string>
#include <string_view>

namespace moxel::agent::env_block {

// The "<env>...</env>" text (no final line feed). Never fails: directories
// that cannot be read count as empty.
std::string render_env_block(const std::filesystem::path& root);

// The platform word of the block for a uname system name: "Darwin" is
// "macOS", anything else is shown as the system calls itself ("Linux").
std::string platform_name(std::string_view sysname);
// The platform the daemon runs on.
std::string current_platform();

}  // namespace moxel::agent::env_block
