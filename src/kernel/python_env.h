#pragma once
// The environment Python code runs with for a workspace, in one place for
// the kernel and the script runner: the daemon's own environment with
// unbuffered UTF-8 standard streams, no bytecode files in the workspace,
// the workspace root in MOXEL_WORKSPACE_ROOT and its `src` first on
// PYTHONPATH. MOXEL_PROTOCOL_FD is removed; the kernel sets it again for its
// protocol pipe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/child_process.h"

namespace moxel::kernel {

// Without a workspace root, only the stream and bytecode settings change.
Environment python_environment(const std::optional<std::filesystem::path>& workspace_root);

// PYTHONPATH for code run in the workspace: <root>/src, then the entries of
// `inherited` (the daemon's PYTHONPATH, when set). None when an element holds
// a ':' itself.
std::optional<std::string> python_path_env(const std::filesystem::path& root, std::optional<std::string_view> inherited);
std::optional<std::string> python_path_env(const std::filesystem::path& root);

}  // namespace moxel::kernel
