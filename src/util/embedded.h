#pragma once
// Files embedded into the binary at build time (see cmake/Embed.cmake).
// Each module declares the symbols it embeds here.

#include <string_view>

namespace moxel::embedded {

// src/kernel/runner.py: the program the kernel runs (`python -c`).
extern const std::string_view kernel_runner;
// src/kernel/lifeline.py: put in front of the kernel runner and the script
// wrapper; ends the child's group when the daemon ends.
extern const std::string_view lifeline_guard;
// src/scripts/wrapper.py: starts a script in place of itself.
extern const std::string_view script_wrapper;

}  // namespace moxel::embedded
