#include "kernel/find_python.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace moxel::kernel {

namespace {

std::optional<std::filesystem::path> search_path(std::string_view path_var, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const auto colon = path_var.find(':', start);
    const std::string_view entry = path_var.substr(start, colon == std::string_view::npos ? colon : colon - start);
    const std::filesystem::path candidate =
        entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace

Result<std::filesystem::path> find_python(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  const char* path_var = std::getenv("PATH");
  if (path_var == nullptr) return fail(std::string(kPythonNotFound));
  for (std::string_view name : {"python3", "python"}) {
    if (auto hit = search_path(path_var, name)) return *hit;
  }
  return fail(std::string(kPythonNotFound));
}

}  // namespace moxel::kernel
