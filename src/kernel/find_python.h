#pragma once
// Finding a Python interpreter on PATH: python3 first, then python.

#include <filesystem>
#include <optional>

#include "util/error.h"

namespace moxel::kernel {

inline constexpr std::string_view kPythonNotFound =
    "no python interpreter found (tried python3, python). Set --python to override.";

// With an explicit path, returns it unchanged (it is not checked here).
// Otherwise searches the entries of PATH, in order, for a regular file with
// an execute bit named python3, then python. An empty entry stands for the
// working directory. Fails with kPythonNotFound when nothing is found or
// PATH is not set.
Result<std::filesystem::path> find_python(const std::optional<std::filesystem::path>& explicit_path);

}  // namespace moxel::kernel
