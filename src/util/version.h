#pragma once
// The program's version, as `version` prints it and the daemon reports it.

#include <string_view>

namespace moxel {

inline constexpr std::string_view kVersion = "0.0.1";

}  // namespace moxel
