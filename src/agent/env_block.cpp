#include "agent/env_block.h"

namespace moxel::agent::env_block {

std::string render_env_block(const std::filesystem::path&) { return {}; }
std::string platform_name(std::string_view sysname) { return std::string(sysname); }
std::string current_platform() { return {}; }

}  // namespace moxel::agent::env_block
