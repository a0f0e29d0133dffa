#pragma once
// A real session in a temporary workspace, for the tests of what runs on top
// of it (the dispatcher, the WebSocket and HTTP transports). The kernel is
// optional: a session without one serves everything but cells.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "agent/system_prompt.h"
#include "config/config.h"
#include "core/session.h"
#include "permissions/gate.h"
#include "permissions/store.h"
#include "temp_dir.h"

namespace moxel::testing {

inline constexpr std::string_view kTestSessionId = "2026-01-02-030405-test-session";

inline core::SessionHandle make_session(const TempDir& workspace, boost::asio::any_io_executor pool,
                                        std::shared_ptr<kernel::KernelHandle> kernel = {},
                                        config::MoxelConfig cfg = {}) {
  fs::WorkspacePaths paths{workspace.path()};
  auto store = std::make_shared<permissions::PermissionStore>(paths.daemon_dir() / "permissions.json");
  std::string prompt = agent::load_system_prompt(cfg);
  auto session = core::Session::create(core::SessionInputs{
      std::move(pool), paths, fs::SessionId(std::string(kTestSessionId)), std::move(kernel), "/usr/bin/python3",
      nullptr, std::move(store), std::make_shared<permissions::AutonomyCell>(config::AutonomyLevel::L2),
      std::make_shared<const config::MoxelConfig>(std::move(cfg)), std::move(prompt)});
  if (!session) throw std::runtime_error(session.error().chain_text());
  return std::move(*session);
}

}  // namespace moxel::testing
