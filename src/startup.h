#pragma once
// What each long-running subcommand does between the command line and the
// moment its top-level task takes over.

#include <filesystem>
#include <memory>

#include "cli_args.h"
#include "config/config.h"
#include "fs/session.h"
#include "util/error.h"

namespace moxel {

Result<void> run_daemon_startup(const DaemonArgs& args);
Result<void> run_tui_startup(const TuiCliArgs& args);
Result<void> run_login_startup(const LoginArgs& args);

}  // namespace moxel
