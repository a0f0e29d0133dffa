/*
 * Builds the environment for Python children from the daemon's own, and the PYTHONPATH that puts
 * the workspace's src first.
 */
#include "kernel/python_env.h"

#include <cstdlib>

namespace moxel::kernel {

Environment python_environment(const std::optional<std::filesystem::path>& workspace_root) {
  Environment env = Environment::inherited();
  env.set("PYTHONIOENCODING", "utf-8");
  env.set("PYTHONUNBUFFERED", "1");
  env.set("PYTHONDONTWRITEBYTECODE", "1");
  // Both are cleared so that values inherited from the daemon never reach a child that does not
  // set them itself.
  env.remove("MOXEL_PROTOCOL_FD");
  env.remove("MOXEL_BARRIER_TOKEN");
  if (workspace_root) {
    if (auto pp = python_path_env(*workspace_root)) env.set("PYTHONPATH", *pp);
    env.set("MOXEL_WORKSPACE_ROOT", workspace_root->string());
  }
  return env;
}

std::optional<std::string> python_path_env(const std::filesystem::path& root, std::optional<std::string_view> inherited) {
  // The inherited entries are split at ':', so only the root's can hold one.
  std::string joined = (root / "src").string();
  // A root such as "/a:b" would give "/a:b/src", which would read as two entries, so no PYTHONPATH
  // is built and python_environment leaves the inherited one untouched.
  if (joined.find(':') != std::string::npos) return std::nullopt;
  if (inherited) {
    joined += ':';
    joined += *inherited;
  }
  return joined;
}

std::optional<std::string> python_path_env(const std::filesystem::path& root) {
  const char* inherited = std::getenv("PYTHONPATH");
  return python_path_env(root, inherited ? std::optional<std::string_view>(inherited) : std::nullopt);
}

}  // namespace moxel::kernel
