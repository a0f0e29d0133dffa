/*
 * Checks how find_python picks an interpreter. Each PATH directory is searched for python3 before
 * any is searched for python, a hit needs an execute bit and must not be a directory, and an
 * explicit path is returned as given. The fixture gives each test a fresh temporary directory and
 * holds a ScopedEnv on PATH while tests set or unset it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "kernel/find_python.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace moxel::kernel {
namespace {

class FindPython : public ::testing::Test {
 protected:
  std::filesystem::path make(const std::string& sub, const std::string& name, std::filesystem::perms perms) {
    std::filesystem::create_directories(dir_ / sub);
    auto path = dir_ / sub / name;
    std::ofstream(path) << "#!/bin/sh\n";
    // permissions replaces the whole mode with perms, so owner_read alone leaves the file without
    // an execute bit.
    std::filesystem::permissions(path, perms);
    return path;
  }
  testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  testing::ScopedEnv env_{"PATH"};
};

// c comes first but its python3 cannot be executed, and a's python is skipped while any python3
// remains. Only after b's python3 is removed does the search fall back to a.
TEST_F(FindPython, PrefersPython3AcrossAllEntriesThenPython) {
  using P = std::filesystem::perms;
  make("a", "python", P::owner_all);
  auto py3 = make("b", "python3", P::owner_read | P::owner_exec);
  make("c", "python3", P::owner_read);  // no execute bit
  ::setenv("PATH", ((dir_ / "c").string() + ":" + (dir_ / "a").string() + ":" + (dir_ / "b").string()).c_str(), 1);
  EXPECT_EQ(*find_python(std::nullopt), py3);
  std::filesystem::remove(py3);
  EXPECT_EQ(*find_python(std::nullopt), dir_ / "a" / "python");
}

TEST_F(FindPython, DirectoryIsNoHit) {
  std::filesystem::create_directories(dir_ / "d" / "python3");
  ::setenv("PATH", (dir_ / "d").c_str(), 1);
  auto r = find_python(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kPythonNotFound);
}

// With PATH unset the error carries one message and no cause. The explicit path is returned
// without any check that the file exists.
TEST_F(FindPython, UnsetPathFindsNothingAndExplicitPathWins) {
  ::unsetenv("PATH");
  auto r = find_python(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_EQ(*find_python(std::filesystem::path("/no/such/python")), std::filesystem::path("/no/such/python"));
}

}  // namespace
}  // namespace moxel::kernel
