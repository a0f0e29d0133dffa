#pragma once
// Pre-commit hooks run before a step commit, when the workspace has a
// pre-commit configuration and the `pre-commit` tool is on PATH. Whether it
// is on PATH is probed once per process (`which pre-commit`) and kept.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace moxel::git::hooks {

struct HookOutcome {
  enum class Kind { Passed, Modified, Failed, Skipped };
  Kind kind = Kind::Skipped;
  // What pre-commit wrote to each stream (Modified and Failed only).
  std::string out;
  std::string err;
};

// True when .pre-commit-config.yaml or .pre-commit-config.yml exists.
bool has_config(const std::filesystem::path& root);

inline constexpr std::string_view kHooksStopped = "pre-commit stopped";

// Runs `pre-commit run --hook-stage commit --all-files` in the root, in a
// process group of its own, and classifies its end; blocks until then,
// however long that takes. A stop request (an agent's cancel) runs the stop
// sequence on the group (SIGINT, 2 s, SIGTERM, 2 s, SIGKILL) and fails with
// kHooksStopped. The only other error is failing to start it.
Result<HookOutcome> run_once(const std::filesystem::path& root, std::stop_token stop = {});

}  // namespace moxel::git::hooks
