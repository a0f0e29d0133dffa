#pragma once
// Files embedded into the binary at build time (see cmake/Embed.cmake).
// Each module declares the symbols it embeds here.

#include <string_view>

namespace moxel::embedded {

// src/kernel/runner.py: the program the kernel runs (`python -c`).
extern const std::string_view kernel_runner;

}  // namespace moxel::embedded
