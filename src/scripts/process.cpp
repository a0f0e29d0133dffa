#include "scripts/process.h"

#include <fmt/format.h>
#include <string.h>

#include "kernel/process.h"

namespace moxel::scripts::process {

Result<ChildProcess> spawn_script(const std::filesystem::path& python, const std::filesystem::path& workspace_root,
                                  const std::string& script, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = python;
  options.args.push_back(script);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = workspace_root;
  options.stdin_mode = SpawnOptions::Stdin::Null;
  options.env = Environment::inherited();
  options.env.set("PYTHONIOENCODING", "utf-8");
  options.env.set("PYTHONUNBUFFERED", "1");
  options.env.set("PYTHONDONTWRITEBYTECODE", "1");
  options.env.remove("MOXEL_PROTOCOL_FD");
  options.env.set("MOXEL_WORKSPACE_ROOT", workspace_root.string());
  if (auto pp = kernel::process::python_path_env(workspace_root)) options.env.set("PYTHONPATH", *pp);

  auto child = ChildProcess::spawn(options);
  if (!child) {
    return fail(Error(::strerror(child.error())).context(fmt::format("spawn script {} via {}", script, python.string())));
  }
  return std::move(*child);
}

}  // namespace moxel::scripts::process
