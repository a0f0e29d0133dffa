#pragma once
// The parsed command line: one typed record per subcommand, and what a
// parse that yields none prints.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tui/args.h"
#include "util/socket_addr.h"

namespace moxel {

struct DaemonArgs {
  std::optional<std::filesystem::path> workspace;
  std::optional<std::string> session;
  SocketAddr http = SocketAddr::v4(127, 0, 0, 1, 8765);
  // --http was given: that address or nothing, never a neighbouring port.
  bool http_given = false;
  std::optional<std::filesystem::path> python;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::string> autonomy;
  bool debug = false;
};

struct LoginArgs {
  enum class Command { Chatgpt };
  Command command = Command::Chatgpt;
};

struct VersionArgs {};

struct Cli {
  using Command = std::variant<VersionArgs, DaemonArgs, TuiCliArgs, LoginArgs>;
  std::optional<Command> command;
};

// Parsing that does not yield a `Cli` ends the process with this output.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

}  // namespace moxel
