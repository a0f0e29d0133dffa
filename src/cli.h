#pragma once
// The program's command line: the command tree, its typed records, and the
// help, version and usage-error output. CLI11 does the tokenising; the help
// layout and the error reports are our own so that their bytes are fixed.

#include <string>
#include <variant>
#include <vector>

#include "cli_args.h"

namespace moxel {

// Parses the process arguments (args[0] is the program as invoked).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// Returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace moxel
