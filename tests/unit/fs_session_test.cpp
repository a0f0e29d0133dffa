/*
 * Tests how a session id is built from a clock time and a slug, and that start_new_session gives
 * every call its own 0700 directory even when many calls fall in one second. It also checks how
 * WorkspacePaths joins paths onto its root, and that bootstrap makes the .moxel tree repeatably
 * and stops when a file is in the way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "fs/session.h"
#include "support/temp_dir.h"

namespace moxel::fs {
namespace {

using namespace std::chrono;

using moxel::testing::TempDir;

TEST(SessionId, WorkedExamples) {
  const auto t1 = sys_days{2025y / June / 1} + 12h + 34min + 56s + nanoseconds(123456789);
  // slug_for depends only on the nanosecond count, so a fixed count gives fixed words. The id text
  // is the UTC time as year-month-day-hhmmss followed by the slug.
  EXPECT_EQ(SessionId::slug_for(1748781296123456789ull), "fierce-moon");
  EXPECT_EQ(SessionId::new_at(t1, SessionId::slug_for(t1.time_since_epoch().count()))->text(),
            "2025-06-01-123456-fierce-moon");
  const auto t2 = sys_days{2026y / January / 1} + nanoseconds(0);
  EXPECT_EQ(SessionId::new_at(t2, SessionId::slug_for(t2.time_since_epoch().count()))->text(),
            "2026-01-01-000000-bright-current");
  const auto t3 = sys_days{2026y / February / 7} + 9h + 5min + 3s + nanoseconds(0);
  EXPECT_EQ(SessionId::new_at(t3, "x")->text(), "2026-02-07-090503-x");
}

TEST(SessionId, NewNowHasTheShapeAndDisplaysUnpadded) {
  auto id = SessionId::new_now();
  ASSERT_TRUE(id.has_value());
  // Index 4 follows the four-digit year. -MM-DD- and the six time digits then fill indices 4 to
  // 16, putting the next dash at 17.
  EXPECT_EQ(id->text()[4], '-');
  EXPECT_EQ(id->text()[17], '-');
  // A width in the format spec does not pad an id.
  EXPECT_EQ(fmt::format("{:>40}", *id), id->text());
}

// Ids made within one second differ only by a clock-picked adjective, one
// in thirty: a daemon restarted at once must not take over the last one's
// journal.
TEST(StartNewSession, SessionsStartedInOneSecondGetDirectoriesOfTheirOwn) {
  TempDir dir;
  const WorkspacePaths p{dir.path()};
  ASSERT_TRUE(bootstrap(p).has_value());
  std::set<std::string> seen;
  // Forty ids in a tight loop outnumber the thirty adjectives, so start_new_session must itself
  // avoid reusing a directory that already exists.
  for (int i = 0; i < 40; ++i) {
    auto id = start_new_session(p);
    ASSERT_TRUE(id.has_value()) << id.error().chain_text();
    EXPECT_TRUE(seen.insert(id->text()).second) << id->text() << " handed out twice";
    struct stat st {};
    ASSERT_EQ(::stat(p.session_dir(id->text()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(StartNewSession, AnUnwritableWorkspaceFailsWithTheId) {
  TempDir dir;
  const WorkspacePaths p{dir.path() / "missing"};
  std::ofstream(dir.path() / "missing") << "a file where the workspace goes";
  auto id = start_new_session(p);
  ASSERT_FALSE(id.has_value());
  // rfind from position 0 checks that the message starts with the prefix.
  EXPECT_EQ(id.error().message().rfind("create session dir for ", 0), 0u) << id.error().message();
}

TEST(WorkspacePaths, RelativeRootStaysRelative) {
  WorkspacePaths p{"ws"};
  // Paths are joined onto the root as given, without making it absolute.
  EXPECT_EQ(p.session_dir("s1"), std::filesystem::path("ws/.moxel/sessions/s1"));
}

TEST(Bootstrap, CreatesTreeAndIsIdempotent) {
  TempDir dir;
  WorkspacePaths p{dir.path() / "w"};
  ASSERT_TRUE(bootstrap(p).has_value());
  ASSERT_TRUE(bootstrap(p).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p.root)) {
    names.push_back(std::filesystem::relative(e.path(), p.root).string());
  }
  std::sort(names.begin(), names.end());
  // The second bootstrap adds nothing: the tree still holds only these three directories.
  EXPECT_EQ(names, (std::vector<std::string>{".moxel", ".moxel/daemon", ".moxel/sessions"}));
}

TEST(Bootstrap, PlainFileInTheWayFails) {
  TempDir dir;
  std::ofstream(dir.path() / ".moxel") << "x";
  auto r = bootstrap(WorkspacePaths{dir.path()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "create " + (dir.path() / ".moxel").string());
  // The chain holds the context and the cause. bootstrap stops before creating sessions.
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".moxel" / "sessions"));
}

}  // namespace
}  // namespace moxel::fs
