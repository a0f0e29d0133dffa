/*
 * Tests the workspace path rules: which relative paths may be written or are read-blocked, how
 * canonicalize_within resolves a request and refuses any that land outside the root, how
 * write_atomic and rename_no_replace treat existing files, when ReadCache calls a recorded
 * modification time fresh, and the wording of FileError. The Canonicalize fixture puts the root
 * "ws" in a temporary directory beside a sibling "ws2" and a file outside.txt, so each escape case
 * has a real target. Several tests check the disk afterwards to show that a refused request left
 * nothing behind.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/create.h"
#include "files/paths.h"
#include "files/read_cache.h"
#include "support/temp_dir.h"
#include "snapshots/snapshots.h"

namespace moxel::files {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::TempDir;

// Matching is exact and case-sensitive: "src" alone, "Src/x.py" and data/other.md are refused, and
// pyproject.toml counts only at the top level.
TEST(FilePaths, WritableAllowList) {
  for (const char* yes : {"src/x.py", "tests/a/b.py", "experiments/run.py", ".gitignore", "data/README.md",
                          "pyproject.toml"}) {
    EXPECT_TRUE(paths::is_writable_path(yes)) << yes;
  }
  for (const char* no : {"src", "data/other.md", "Src/x.py", "README.md", "docs/pyproject.toml", ""}) {
    EXPECT_FALSE(paths::is_writable_path(no)) << no;
  }
}

// Only a leading component is blocked: "pkg/.git/config" passes, as do the bare ".git" and
// look-alikes such as ".gitignore" or ".github".
TEST(FilePaths, ReadBlockList) {
  for (const char* yes : {".git/", ".git/config", ".moxel/daemon/lock", "node_modules/x/y.js", "__pycache__/a.pyc",
                          ".ruff_cache/x"}) {
    EXPECT_TRUE(paths::is_blocked_read(yes)) << yes;
  }
  for (const char* no : {".git", ".gitignore", ".github/workflows/ci.yml", "pkg/.git/config", ""}) {
    EXPECT_FALSE(paths::is_blocked_read(no)) << no;
  }
}

class Canonicalize : public ::testing::Test {
 protected:
  Canonicalize() {
    stdfs::create_directories(ws_ / "src");
    stdfs::create_directories(outer_.path() / "ws2");
    outer_.write("outside.txt", "secret");
  }
  TempDir outer_;
  // Members initialise in declaration order, so outer_ must stay declared before ws_, which is
  // built from it.
  stdfs::path ws_ = outer_ / "ws";
};

// Only "src" exists, so it is resolved and the missing "new/dir/file.py" is appended as written.
TEST_F(Canonicalize, MissingTailIsAppendedToTheResolvedAncestor) {
  auto p = paths::canonicalize_within(ws_, "src/new/dir/file.py");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, ws_ / "src/new/dir/file.py");
  EXPECT_EQ(paths::relative_display(ws_, *p), "src/new/dir/file.py");

  auto abs = paths::canonicalize_within(ws_, (ws_ / "src").string());
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, ws_ / "src");
  // Existing ".." is resolved by the OS and then judged.
  auto up = paths::canonicalize_within(ws_, "src/../src/a.py");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, ws_ / "src/a.py");
  // So is an existing ".".
  auto dot = paths::canonicalize_within(ws_, "./src/./a.py");
  ASSERT_TRUE(dot) << dot.error().text();
  EXPECT_EQ(*dot, ws_ / "src/a.py");
}

// A climb to the parent, an absolute path outside, a link inside the root pointing out, and two
// routes into ws2 must all fail as PathNotAllowed with the escape suffix.
TEST_F(Canonicalize, EscapesAreRefused) {
  stdfs::create_symlink(outer_ / "outside.txt", ws_ / "src/link.txt");
  const std::string cases[] = {"../outside.txt", (outer_ / "outside.txt").string(), "src/link.txt",
                               (outer_ / "ws2/x").string(), "../ws2/x"};
  for (const auto& c : cases) {
    auto p = paths::canonicalize_within(ws_, c);
    ASSERT_FALSE(p) << c;
    const FileError* fe = p.error().file_error();
    ASSERT_NE(fe, nullptr) << c;
    EXPECT_EQ(fe->kind, FileErrorKind::PathNotAllowed);
    EXPECT_TRUE(fe->text.ends_with(" (escapes workspace root)")) << fe->text;
  }
  // The sibling whose name merely begins with the root's is outside.
  EXPECT_FALSE(paths::is_within((outer_ / "ws").string(), (outer_ / "ws2").string()));
  EXPECT_TRUE(paths::is_within((outer_ / "ws").string(), (outer_ / "ws/x").string()));
}

// A "." or ".." after a missing component cannot be resolved by the OS, so the request fails
// instead of being collapsed as text, which would turn "src/new/../../.git/hooks/x" into
// ".git/hooks/x" inside the root.
TEST_F(Canonicalize, DotOrDotDotInAMissingPartFailsToResolve) {
  for (const char* req : {"new/../x", "src/new/../../.git/hooks/x", "src/new/../../../x", "new/./x", "src/new/.",
                          "src/new/./../../x"}) {
    auto p = paths::canonicalize_within(ws_, req);
    ASSERT_FALSE(p) << req;
    ASSERT_NE(p.error().general(), nullptr) << req;
    EXPECT_TRUE(p.error().general()->message().starts_with("canonicalize ")) << p.error().text();
  }
}

TEST_F(Canonicalize, NulBytesAreRefused) {
  // The length 17 keeps the embedded NUL and the "/../../x" after it; built from the bare literal
  // the string would stop at "src/a.py".
  auto p = paths::canonicalize_within(ws_, std::string("src/a.py\0/../../x", 17));
  ASSERT_FALSE(p);
  ASSERT_NE(p.error().general(), nullptr);
  EXPECT_EQ(p.error().general()->causes(), std::vector<std::string>{"file name contained an unexpected NUL byte"});
}

// An empty request resolves to the root, whose display form is the empty string, which both
// predicates reject.
TEST_F(Canonicalize, RootItselfIsNeitherWritableNorBlocked) {
  auto p = paths::canonicalize_within(ws_, "");
  ASSERT_TRUE(p);
  const std::string rel = paths::relative_display(ws_, *p);
  EXPECT_EQ(rel, "");
  EXPECT_FALSE(paths::is_writable_path(rel));
  EXPECT_FALSE(paths::is_blocked_read(rel));
  EXPECT_EQ(paths::relative_display(ws_, "/elsewhere/x"), "/elsewhere/x");
}

// A refused create must fail before touching the disk: the checks below find no target, no
// "src/new" and no snapshot directory.
TEST_F(Canonicalize, ClimbingCreatesWriteNothingAnywhere) {
  stdfs::create_directories(ws_ / ".git/hooks");
  snapshots::Snapshots snaps(outer_ / "snaps");
  for (const char* req : {"src/new/../../.git/hooks/x", "src/new/../../../x"}) {
    auto r = create::execute(ws_, snaps, req, "payload");
    EXPECT_FALSE(r) << req;
  }
  EXPECT_FALSE(stdfs::exists(ws_ / ".git/hooks/x"));
  EXPECT_FALSE(stdfs::exists(outer_ / "x"));
  EXPECT_FALSE(stdfs::exists(ws_ / "src/new"));
  EXPECT_FALSE(stdfs::exists(outer_ / "snaps"));
}

// The first write must create the missing "a" and "b"; the second replaces the file and must keep
// its 0750 mode.
TEST(WriteAtomic, CreatesParentsLeavesNoTemporaryAndKeepsMode) {
  TempDir t;
  const stdfs::path target = t / "a/b/c.txt";
  ASSERT_TRUE(paths::write_atomic(target, "one"));
  EXPECT_EQ(moxel::testing::slurp(target), "one");

  ::chmod(target.c_str(), 0750);
  ASSERT_TRUE(paths::write_atomic(target, "two"));
  EXPECT_EQ(moxel::testing::slurp(target), "two");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  int entries = 0;
  // One entry means no temporary file was left beside the target.
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(t / "a/b")) ++entries;
  EXPECT_EQ(entries, 1);
}

// With Replace::Never an existing target is a success with already_exists set, and its content
// stays "theirs".
TEST(WriteAtomic, NeverReplaceLeavesAnExistingTargetAlone) {
  TempDir t;
  const stdfs::path target = t.write("x.txt", "theirs");
  auto r = paths::write_atomic(target, "ours", paths::Replace::Never);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->already_exists);
  EXPECT_EQ(moxel::testing::slurp(target), "theirs");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 1);

  const stdfs::path from = t.write("y.txt", "y");
  // rename_no_replace returns an errno value: EEXIST while the target exists, leaving the source
  // in place, and 0 once it moves to a free name.
  EXPECT_EQ(paths::rename_no_replace(from, target), EEXIST);
  EXPECT_EQ(moxel::testing::slurp(target), "theirs");
  EXPECT_TRUE(stdfs::exists(from));
  EXPECT_EQ(paths::rename_no_replace(from, t / "z.txt"), 0);
  EXPECT_FALSE(stdfs::exists(from));
}

TEST(WriteAtomic, TargetWithoutParentFails) {
  auto r = paths::write_atomic("/", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target has no parent dir");
}

// Fresh means under 1 ms apart in either order: 900,000 ns is fresh, exactly 1,000,000 ns is not,
// and 10.999999999 against 11.000500000 differ by 500,001 ns, so that pair is fresh.
TEST(ReadCacheFreshness, OneMillisecondWindow) {
  struct Case {
    ModTime a, b;
    bool fresh;
  } cases[] = {
      {{10, 0}, {10, 900'000}, true},   {{10, 900'000}, {10, 0}, true},
      {{10, 0}, {10, 1'000'000}, false}, {{10, 0}, {11, 0}, false},
      {{10, 999'999'999}, {11, 500'000}, true}, {{10, 0}, {10, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within_one_ms(c.a, c.b), c.fresh) << c.a.sec << "." << c.a.nsec << " vs " << c.b.sec << "." << c.b.nsec;
  }
}

// Touching the file makes it stale while was_read stays true; removing it also makes it stale, and
// only forget clears was_read.
TEST(ReadCacheFreshness, TouchedAndRemovedFilesAreStale) {
  TempDir t;
  const stdfs::path f = t.write("f.txt", "x");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  ReadCache cache;
  EXPECT_FALSE(cache.was_read(f));
  EXPECT_FALSE(cache.is_fresh(f));
  cache.record(f, mod_time_of(st));
  EXPECT_TRUE(cache.is_fresh(f));

  // Touched without a change of content, 1 ms later.
  const ModTime m = mod_time_of(st);
  // UTIME_OMIT leaves the access time alone; the second element sets the modification time to the
  // recorded one plus 1 ms.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(m.sec), static_cast<long>(m.nsec)}};
  times[1].tv_nsec += 1'000'000;
  // Carry into seconds, since utimensat rejects nsec of 1e9 or more: 999,500,000 plus 1,000,000
  // becomes 500,000 ns of the next second.
  if (times[1].tv_nsec >= 1'000'000'000) {
    times[1].tv_nsec -= 1'000'000'000;
    times[1].tv_sec += 1;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_FALSE(cache.is_fresh(f));
  EXPECT_TRUE(cache.was_read(f));

  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  cache.record(f, mod_time_of(st));
  EXPECT_TRUE(cache.is_fresh(f));
  stdfs::remove(f);
  EXPECT_FALSE(cache.is_fresh(f));
  cache.forget(f);
  EXPECT_FALSE(cache.was_read(f));
}

// debug() names the kind with its one field, path for NotFound and detail for Ambiguous, quoted
// and escaped, and gives the bare kind when there is no field.
TEST(FileErrorText, MessagesAndDebugForm) {
  EXPECT_EQ((FileError{FileErrorKind::StaleRead, "src/a.py"}).message(),
            "src/a.py changed since you last read it; re-read before editing");
  EXPECT_EQ((FileError{FileErrorKind::NotReadFirst, "src/a.py"}).message(), "you must read src/a.py before modifying it");
  EXPECT_EQ((FileError{FileErrorKind::Ambiguous, "d"}).message(), "old_string is ambiguous: d");
  EXPECT_EQ((FileError{FileErrorKind::EmptyEdit, ""}).message(), "old_string and new_string must differ");
  EXPECT_EQ((FileError{FileErrorKind::NotFound, "a\"b"}).debug(), "NotFound { path: \"a\\\"b\" }");
  EXPECT_EQ((FileError{FileErrorKind::Ambiguous, "d"}).debug(), "Ambiguous { detail: \"d\" }");
  EXPECT_EQ((FileError{FileErrorKind::EmptyEdit, ""}).debug(), "EmptyEdit");
}

}  // namespace
}  // namespace moxel::files
