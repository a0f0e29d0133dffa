#pragma once
// The program's entry: parses the command line and runs one subcommand.

namespace moxel {

// Returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace moxel
