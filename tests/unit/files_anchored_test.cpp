#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "files/beneath.h"
#include "files/create.h"
#include "files/delete.h"
#include "files/edit.h"
#include "files/movefile.h"
#include "files/read.h"
#include "snapshots/snapshots.h"
#include "support/temp_dir.h"

namespace moxel::files {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::slurp;
using moxel::testing::TempDir;

// Swaps two names at once, whatever they are.
int exchange(const stdfs::path& a, const stdfs::path& b) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#elif defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  errno = ENOTSUP;
  return -1;
#endif
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every case runs twice: with openat2 where the system has it, and with the
// portable walk one component at a time that other systems use.
class AnchoredFileOps : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { beneath::force_portable_walk(GetParam()); }
  void TearDown() override { beneath::force_portable_walk(false); }
};

INSTANTIATE_TEST_SUITE_P(Resolvers, AnchoredFileOps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PortableWalk" : "Native"; });

// While another thread keeps swapping a workspace directory for a link that
// leads outside, every create and every read through that directory must
// stay inside: the path is checked by name, and used through descriptors
// that no link swapped in later can lead out of.
TEST_P(AnchoredFileOps, DirectorySwappedForAnOutwardLinkLeadsNowhereOutside) {
  TempDir t;
  const auto ws = t / "ws";
  const auto outside = t / "outside";
  t.write("ws/src/d/secret.txt", "inside");
  t.write("outside/secret.txt", "outside");
  stdfs::create_directory_symlink(outside, ws / "src/alt");
  if (exchange(ws / "src/d", ws / "src/alt") != 0) GTEST_SKIP() << "no atomic exchange of names here";
  ASSERT_EQ(exchange(ws / "src/d", ws / "src/alt"), 0);

  snapshots::Snapshots snaps(t / "snapshots");
  ReadCache cache;
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) (void)exchange(ws / "src/d", ws / "src/alt");
  });
  int outside_reads = 0, creates = 0, reads = 0;
  for (int i = 0; i < 2000; ++i) {
    creates += create::execute(ws, snaps, "src/d/new" + std::to_string(i) + ".py", "x").has_value();
    auto r = read::execute(ws, cache, "src/d/secret.txt");
    if (r) {
      ++reads;
      outside_reads += r->content != "inside";
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(names_in(outside), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(slurp(outside / "secret.txt"), "outside");
  EXPECT_EQ(outside_reads, 0);
  // The calls that met the directory in place did their work.
  EXPECT_GT(creates, 0);
  EXPECT_GT(reads, 0);
}

// Links that stay inside the workspace work as before, for every operation:
// the path is resolved through them first.
TEST_P(AnchoredFileOps, LinksInsideTheWorkspaceStillWork) {
  TempDir t;
  const auto ws = t / "ws";
  t.write("ws/src/real/a.py", "one\n");
  stdfs::create_directory_symlink("real", ws / "src/in");
  stdfs::create_symlink(ws / "src/real/a.py", ws / "src/alias.py");
  snapshots::Snapshots snaps(t / "snapshots");
  ReadCache cache;

  auto r = read::execute(ws, cache, "src/in/a.py");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, "src/real/a.py");
  EXPECT_EQ(r->content, "one");
  ASSERT_TRUE(read::execute(ws, cache, "src/alias.py"));
  auto e = edit::execute(ws, snaps, cache, "src/alias.py", "one", "two");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(slurp(ws / "src/real/a.py"), "two\n");
  EXPECT_TRUE(stdfs::is_symlink(ws / "src/alias.py"));
  auto c = create::execute(ws, snaps, "src/in/sub/new.py", "new");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(slurp(ws / "src/real/sub/new.py"), "new");
  ASSERT_TRUE(read::execute(ws, cache, "src/in/sub/new.py"));
  auto m = movefile::execute(ws, snaps, cache, "src/in/sub/new.py", "src/in/moved/new.py");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(slurp(ws / "src/real/moved/new.py"), "new");
  ASSERT_TRUE(read::execute(ws, cache, "src/in/moved/new.py"));
  auto d = del::execute(ws, snaps, cache, "src/in/moved/new.py");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(stdfs::exists(ws / "src/real/moved/new.py"));
  // A name in the root itself.
  ASSERT_TRUE(create::execute(ws, snaps, "pyproject.toml", "[project]\n"));
  EXPECT_EQ(slurp(ws / "pyproject.toml"), "[project]\n");
}

// Below the root's descriptor no link is followed, whether it leads out or
// stays in: a resolved path holds none, so one met there was swapped in.
TEST_P(AnchoredFileOps, OpeningBelowTheRootFollowsNoLink) {
  TempDir t;
  t.write("ws/src/real/a.py", "x");
  t.write("outside/a.py", "secret");
  stdfs::create_directory_symlink(t / "outside", t / "ws/src/out");
  stdfs::create_directory_symlink("real", t / "ws/src/in");
  stdfs::create_symlink("real/a.py", t / "ws/src/alias.py");
  const UniqueFd root(::open((t / "ws").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  EXPECT_TRUE(beneath::open(root.get(), "src/real/a.py", O_RDONLY));
  EXPECT_TRUE(beneath::open(root.get(), "", O_RDONLY | O_DIRECTORY));
  for (const char* below : {"src/out/a.py", "src/in/a.py", "src/alias.py"}) {
    auto fd = beneath::open(root.get(), below, O_RDONLY);
    ASSERT_FALSE(fd) << below;
    EXPECT_TRUE(fd.error() == ELOOP || fd.error() == ENOTDIR) << below << ": " << fd.error();
  }
  for (const char* below : {"src/../../outside/a.py", "/etc/passwd"}) {
    EXPECT_FALSE(beneath::open(root.get(), below, O_RDONLY)) << below;
  }
  auto made = beneath::open_dir(root.get(), "src/new/deeper", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(stdfs::is_directory(t / "ws/src/new/deeper"));
  EXPECT_FALSE(beneath::open_dir(root.get(), "src/out/made", true));
  EXPECT_FALSE(stdfs::exists(t / "outside/made"));
}

}  // namespace
}  // namespace moxel::files
