/*
 * Checks render_env_block, which writes an env element with the workspace root, the platform name,
 * and a sorted listing of visible top-level entries with directories marked "/". When src exists,
 * it adds sections for Python import roots and the packages under src. expected_platform mirrors
 * platform_name for the build target, and head builds the header every expectation shares.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <string>

#include "agent/env_block.h"
#include "support/temp_dir.h"

namespace moxel::agent::env_block {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::TempDir;

// Elsewhere the uname sysname is expected unchanged, as platform_name("FreeBSD") shows.
std::string expected_platform() {
#if defined(__APPLE__)
  return "macOS";
#elif defined(__linux__)
  return "Linux";
#else
  struct utsname u {};
  ::uname(&u);
  return u.sysname;
#endif
}

std::string head(const stdfs::path& root) {
  return "<env>\n  Workspace root: " + root.string() + "\n  Platform: " + expected_platform() + "\n\n  Top level:\n";
}

TEST(AgentEnvBlock, PlatformIsTheOneWeRunOn) {
  EXPECT_EQ(platform_name("Darwin"), "macOS");
  EXPECT_EQ(platform_name("Linux"), "Linux");
  EXPECT_EQ(platform_name("FreeBSD"), "FreeBSD");
  EXPECT_EQ(current_platform(), expected_platform());
}

// A missing root renders like an empty one, and .git, backlog.md and .moxel count as hidden.
TEST(AgentEnvBlock, EmptyOrMissingWorkspace) {
  TempDir dir;
  EXPECT_EQ(render_env_block(dir.path()), head(dir.path()) + "    (empty)\n</env>");
  const auto missing = dir / "nope";
  EXPECT_EQ(render_env_block(missing), head(missing) + "    (empty)\n</env>");
  // Only hidden entries: still empty.
  dir.write(".git", "gitdir: elsewhere\n");
  dir.write("backlog.md", "# Backlog\n");
  stdfs::create_directories(dir / ".moxel/sessions");
  EXPECT_EQ(render_env_block(dir.path()), head(dir.path()) + "    (empty)\n</env>");
}

// 31 visible entries (one a link to a directory), several hidden ones, and
// src holding packages of every sort.
TEST(AgentEnvBlock, SampleWorkspace) {
  // The listing stops after 30 names and counts the rest. .env, data, docs, 26 files and link fill
  // it, so src, the 31st in sorted order, becomes "(1 more)" yet still opens the import-root
  // section. .env is listed, so hiding goes by name, not by a leading dot.
  TempDir dir;
  dir.write(".env", "X=1\n");
  dir.write(".git", "gitdir: ../.git/worktrees/w\n");  // a worktree's .git file
  dir.write("backlog.md", "# Backlog\n");
  for (const char* hidden : {".venv", "node_modules", "__pycache__", "build", ".moxel", ".ruff_cache"}) {
    stdfs::create_directories(dir / hidden);
  }
  stdfs::create_directories(dir / "data");
  stdfs::create_directories(dir / "docs");
  // Zero-padding below ten keeps sorted name order equal to numeric order.
  for (int i = 0; i < 26; ++i) dir.write((i < 10 ? "f0" : "f") + std::to_string(i) + ".txt", "");
  stdfs::create_directory_symlink(dir / "data", dir / "link");
  dir.write("src/app/__init__.py", "");
  dir.write("src/zeta/__init__.py", "");
  dir.write("src/lnkinit/real.py", "");
  stdfs::create_symlink("real.py", dir / "src/lnkinit/__init__.py");  // a linked __init__.py counts
  dir.write("src/empty/notes.txt", "");
  stdfs::create_directories(dir / "src/dirinit/__init__.py");            // not a regular file
  stdfs::create_directory_symlink(dir / "src/app", dir / "src/linked");  // the link itself is no directory
  dir.write("src/mod.py", "");

  // Only app, lnkinit and zeta count as packages: empty has no __init__.py, dirinit's __init__.py
  // is a directory, and linked is a symlink.
  std::string want = head(dir.path()) + "    .env\n    data/\n    docs/\n";
  for (int i = 0; i < 26; ++i) want += std::string(i < 10 ? "    f0" : "    f") + std::to_string(i) + ".txt\n";
  want +=
      "    link\n"
      "    ... (1 more)\n"  // src/
      "\n"
      "  Python import roots (auto-added to sys.path):\n"
      "    src/\n"
      "  Importable packages under src/:\n"
      "    app\n"
      "    lnkinit\n"
      "    zeta\n"
      "</env>";
  EXPECT_EQ(render_env_block(dir.path()), want);
}

// Sorting is by byte value, so "B.txt" comes before "a.txt". The src link is listed without "/",
// but its target is still searched, so pkg appears.
TEST(AgentEnvBlock, ListingDetails) {
  TempDir dir;
  stdfs::create_directories(dir / "backlog.md");  // a directory of that name is shown
  stdfs::create_directories(dir / "real/pkg");
  dir.write("real/pkg/__init__.py", "");
  stdfs::create_directory_symlink(dir / "real", dir / "src");  // a linked src still opens the section
  dir.write("B.txt", "");
  dir.write("a.txt", "");
  EXPECT_EQ(render_env_block(dir.path()), head(dir.path()) +
                                              "    B.txt\n    a.txt\n    backlog.md/\n    real/\n    src\n"
                                              "\n  Python import roots (auto-added to sys.path):\n    src/\n"
                                              "  Importable packages under src/:\n    pkg\n</env>");
}

// A src with no package directory gives the import-root section but no package heading.
TEST(AgentEnvBlock, SrcWithoutPackagesHasNoPackageHeading) {
  TempDir dir;
  dir.write("src/main.py", "");
  EXPECT_EQ(render_env_block(dir.path()), head(dir.path()) +
                                              "    src/\n\n  Python import roots (auto-added to sys.path):\n"
                                              "    src/\n</env>");
}

// Skipped where the file system rejects the name. The invalid byte in the root path is replaced in
// the output rather than dropped.
TEST(AgentEnvBlock, RootThatIsNotUtf8IsShownLossily) {
  TempDir dir;
  const auto root = dir / "w\xFFx";
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) GTEST_SKIP() << "the file system refuses names that are not UTF-8";
  dir.write("w\xFFx/caf\xC3\xA9.txt", "");
  dir.write(std::string("w\xFFx/bad\xFE.txt"), "");  // names that are not UTF-8 are skipped
  EXPECT_EQ(render_env_block(root), "<env>\n  Workspace root: " + dir.path().string() +
                                        "/w\xEF\xBF\xBDx\n  Platform: " + expected_platform() +
                                        "\n\n  Top level:\n    caf\xC3\xA9.txt\n</env>");
}

}  // namespace
}  // namespace moxel::agent::env_block
