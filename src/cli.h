#pragma once
// The program's command line: the command tree, its typed records, and the
// help, version and usage-error output. CLI11 does the tokenising; the help
// layout and the error reports are our own so that their bytes are fixed.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/socket_addr.h"

namespace moxel {

inline constexpr std::string_view kVersion = "0.0.1";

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

// Parses the process arguments (args[0] is the program as invoked).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// Returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace moxel
