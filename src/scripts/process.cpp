#include "scripts/process.h"

#include <fmt/format.h>
#include <string.h>

#include "kernel/python_env.h"
#include "util/embedded.h"
#include "util/os_error.h"

namespace moxel::scripts::process {

Result<ChildProcess> spawn_script(const std::filesystem::path& python, const std::filesystem::path& workspace_root,
                                  const std::string& script, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = python;
  // The wrapper guards the group with the daemon's lifeline and then
  // becomes `<python> <script> <args...>`: it is told the file to execute
  // (a relative interpreter path is the daemon's, not the workspace's) and
  // the name to run it under.
  std::error_code ec;
  const auto program = std::filesystem::absolute(python, ec);
  if (ec) return fail(os_error(fmt::format("spawn script {} via {}", script, python.string()), ec));
  options.args = {"-c", fmt::format("{}\n{}", embedded::lifeline_guard, embedded::script_wrapper), program.string(),
                  python.string(), script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.lifeline = true;
  // Its exit is seen at once, but it stays unreaped until the run has
  // stopped what the script left in its group (ScriptHandle::finish).
  options.hold_after_exit = true;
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
