#include "scripts/process.h"

#include <fmt/format.h>
#include <string.h>

#include "kernel/python_env.h"

namespace moxel::scripts::process {

Result<ChildProcess> spawn_script(const std::filesystem::path& python, const std::filesystem::path& workspace_root,
                                  const std::string& script, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = python;
  options.args.push_back(script);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = workspace_root;
  options.stdin_mode = SpawnOptions::Stdin::Null;
  options.env = kernel::python_environment(workspace_root);

  auto child = ChildProcess::spawn(options);
  if (!child) {
    return fail(Error(::strerror(child.error())).context(fmt::format("spawn script {} via {}", script, python.string())));
  }
  return std::move(*child);
}

}  // namespace moxel::scripts::process
