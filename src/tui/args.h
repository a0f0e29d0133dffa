#pragma once
// The terminal client's options, as the command line parses them.

#include <filesystem>
#include <optional>
#include <string>

#include "util/socket_addr.h"

namespace moxel {

struct TuiCliArgs {
  std::optional<std::filesystem::path> workspace;
  std::optional<SocketAddr> addr;
  bool no_color = false;
  bool no_spawn = false;
  std::optional<std::string> session;
  std::optional<std::filesystem::path> python;
  std::optional<SocketAddr> http;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> autonomy;
  bool debug = false;
};

}  // namespace moxel
