#pragma once
// The command line's parts, shared by its three files and by no other code
// (this header brings in CLI11): the option table and the command tree
// built from it (cli_options.cpp), the help formatter and the usage errors
// (cli_help.cpp), and the parse and dispatch (cli.cpp).

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli_args.h"
#include "util/socket_addr.h"

namespace moxel::cli {

// The option table (cli_options.cpp).

enum class Kind { Path, Text, Addr, Flag };

struct OptSpec {
  std::string_view name;  // without the dashes
  std::string_view value_name;
  Kind kind;
  std::string_view help;
  std::string_view default_value = {};
};

std::span<const OptSpec> daemon_options();
std::span<const OptSpec> tui_options();

struct CommandTree {
  std::unique_ptr<CLI::App> app;
  CLI::App* version = nullptr;
  CLI::App* daemon = nullptr;
  CLI::App* tui = nullptr;
  CLI::App* login = nullptr;
  CLI::App* chatgpt = nullptr;
  CLI::App* help = nullptr;
  CLI::App* login_help = nullptr;
};

// The commands and their options, for the program name `prog`.
CommandTree build_tree(const std::string& prog);

// An option's value after the parse, by its name in the table.
std::optional<std::string> text_value(const CLI::App* sub, std::string_view name);
std::optional<std::filesystem::path> path_value(const CLI::App* sub, std::string_view name);
std::optional<SocketAddr> addr_value(const CLI::App* sub, std::string_view name);
bool flag_value(const CLI::App* sub, std::string_view name);

// Help and usage errors (cli_help.cpp).

std::shared_ptr<CLI::FormatterBase> make_help_formatter();
// The help of one command, as printed.
std::string help_text(const CLI::App* app);
// `help [COMMAND]...` under `parent`: the help of the named subcommand.
std::variant<Cli, CliExit> help_for(const CLI::App* parent, const std::vector<std::string>& names);
// "error: <message>", the command's usage line and the pointer to --help,
// on standard error with status 2.
CliExit usage_error(const CLI::App* app, const std::string& message);
// "'--workspace <WORKSPACE>'", as usage errors name an option.
std::string quoted_option(const CLI::Option* opt);

}  // namespace moxel::cli
