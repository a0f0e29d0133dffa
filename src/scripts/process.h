#pragma once
// Starting a one-shot script: `<python> <script> <args...>` in the workspace
// root, in a process group of its own, standard input from the null device,
// standard output and error piped to the daemon. The environment is the
// kernel's without the protocol descriptor. A small wrapper in front of it
// (the same interpreter, replaced by the script through exec) ends the
// group when the daemon ends while the script runs.

#include <filesystem>
#include <string>
#include <vector>

#include "util/child_process.h"
#include "util/error.h"

namespace moxel::scripts::process {

Result<ChildProcess> spawn_script(const std::filesystem::path& python, const std::filesystem::path& workspace_root,
                                  const std::string& script, const std::vector<std::string>& args);

}  // namespace moxel::scripts::process
