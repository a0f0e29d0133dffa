#pragma once
// The temporary directory of the unit tests: made fresh under the system's
// temporary directory, canonical, and removed with everything in it
// afterwards; with small helpers to lay out fixtures and read them back.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace moxel::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "moxel-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    char buf[PATH_MAX];
    path_ = ::realpath(made, buf);  // canonical, so comparisons are plain
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `bytes` to the relative path, creating its directories.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to the file, creating its directories; gives the path.
inline std::filesystem::path put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

inline std::filesystem::path TempDir::write(std::string_view rel, std::string_view bytes) const {
  return put(path_ / rel, bytes);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace moxel::testing
