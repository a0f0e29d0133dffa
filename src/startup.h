#pragma once
// What each long-running subcommand does between the command line and the
// moment its top-level task takes over.

#include <filesystem>
#include <memory>

#include "cli.h"
#include "config.h"
#include "fs/session.h"
#include "util/error.h"

namespace moxel {

// What the daemon start-up hands to the session core's run.
struct DaemonHandOver {
  std::filesystem::path root;
  fs::SessionId session;
  std::filesystem::path sock;
  std::filesystem::path python;
  SocketAddr http;
  std::shared_ptr<const config::MoxelConfig> config;
  config::AutonomyLevel autonomy;
};

Result<void> run_daemon_startup(const DaemonArgs& args);
Result<void> run_tui_startup(const TuiCliArgs& args);
Result<void> run_login_startup(const LoginArgs& args);

}  // namespace moxel
