#pragma once
// The daemon's run: brings the session up in a fixed order (git repository,
// kernel, permissions, session, provider status and validation, Unix socket,
// TCP listener), accepts clients on both listeners until the shutdown signal,
// then closes the listeners, removes the socket file and shuts the kernel
// down. The run journals nothing of its own.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/session_fwd.h"
#include "fs/session.h"
#include "util/error.h"
#include "util/socket_addr.h"

namespace moxel::agent {
class Provider;
}

namespace moxel::core {

struct RunInputs {
  fs::WorkspacePaths paths;
  fs::SessionId session_id;
  std::filesystem::path sock;
  std::filesystem::path python;
  std::string model;  // empty when no provider was built
  bool provider_configured = false;
  SocketAddr http;
  // Ports after `http`'s tried in turn when it is taken (0: `http` or fail).
  std::uint16_t http_spare_ports = 0;
  std::shared_ptr<const config::MoxelConfig> config;
  std::shared_ptr<agent::Provider> provider;
  config::AutonomyLevel autonomy = config::AutonomyLevel::L2;
};

// Completes on the first SIGINT or SIGTERM (what `kill`, service managers
// and a closing terminal session send); the handlers are installed when it
// is first awaited, so either signal before that ends the process the
// default way.
boost::asio::awaitable<void> shutdown_signal();

// Runs the daemon until `shutdown` completes or start-up fails.
boost::asio::awaitable<Result<void>> run(RunInputs inputs, boost::asio::awaitable<void> shutdown);

// Probes the provider once and publishes the outcome as the provider status.
boost::asio::awaitable<void> run_provider_validation(SessionHandle session, std::shared_ptr<agent::Provider> provider,
                                                     std::string model);

}  // namespace moxel::core
