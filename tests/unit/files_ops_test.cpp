/*
 * Exercises the workspace file tools read, edit, create, delete and move against a temporary
 * workspace. The fixture holds a workspace with a src directory, a snapshot store beside it and
 * one ReadCache shared by every call. A successful read marks a file in the cache, and the tests
 * read before edit, delete and move, which otherwise refuse with NotReadFirst. Each change that
 * succeeds records a snapshot whose manifest names the kind of change, while the refusals checked
 * here leave no snapshot. Failures are checked by FileErrorKind where the tool classifies them and
 * by message text where it does not.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "files/create.h"
#include "files/delete.h"
#include "files/edit.h"
#include "files/movefile.h"
#include "files/read.h"
#include "support/memory_limit.h"
#include "support/temp_dir.h"
#include "snapshots/snapshots.h"

namespace moxel::files {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::slurp;
using moxel::testing::TempDir;

class FileOps : public ::testing::Test {
 protected:
  // tmp_ is declared before ws_ and snaps_, so it is built first and its path exists when they are
  // initialised.
  FileOps() : ws_(tmp_ / "ws"), snaps_(tmp_ / "snapshots") { stdfs::create_directories(ws_ / "src"); }

  stdfs::path write(std::string_view rel, std::string_view bytes) { return moxel::testing::put(ws_ / rel, bytes); }
  FileResult<ReadOutcome> read(std::string_view rel, std::optional<LineRange> range = std::nullopt) {
    return read::execute(ws_, cache_, rel, range);
  }
  // Step id -> manifest text of every snapshot taken so far.
  std::set<std::string> snapshot_ids() const {
    // The snapshot root may not exist yet, as after a refused call, so a missing root yields an
    // empty set.
    std::set<std::string> ids;
    if (stdfs::exists(snaps_.root())) {
      for (const auto& e : stdfs::directory_iterator(snaps_.root())) ids.insert(e.path().filename().string());
    }
    return ids;
  }
  std::string manifest_of(const std::string& id) const { return slurp(snaps_.root() / id / ".manifest.json"); }
  static FileErrorKind kind_of(const FileFailure& f) {
    EXPECT_TRUE(f.is_file_error()) << f.text();
    // EmptyEdit is returned only so the caller has something to compare; the EXPECT above has
    // already reported the failure.
    return f.is_file_error() ? f.file_error()->kind : FileErrorKind::EmptyEdit;
  }

  TempDir tmp_;
  stdfs::path ws_;
  snapshots::Snapshots snaps_;
  ReadCache cache_;
};

// The cases show kept line text stops at 65536 bytes, newlines not counted: 65536 one-byte lines
// fit, a 65537th does not, and a million empty lines all fit because they add no text.
TEST_F(FileOps, WholeFileReadLimits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t returned, total;
    bool truncated;
  } cases[] = {
      {"empty", "", 0, 0, false},
      {"crlf", "a\r\nb", 2, 2, false},
      {"lone cr stays", "a\rb\n", 1, 1, false},
      {"300000 one-byte lines", [] {
         std::string s;
         for (int i = 0; i < 300'000; ++i) s += "x\n";
         return s;
       }(), 65'536, 262'145, true},
      {"one 70000-byte line", std::string(70'000, 'y'), 0, 1, true},
      {"exactly 65536 bytes", std::string(65'536, 'z'), 1, 1, false},
      {"65537 bytes over two lines", std::string(65'536, 'z') + "\nq", 1, 2, true},
      {"a million empty lines", std::string(1'000'000, '\n'), 1'000'000, 1'000'000, false},
      // Longer than the stop limit: read only until it is known to be, even
      // when that point falls inside a character.
      {"one line past the stop limit", std::string(300'000, 'y') + "\nnext", 0, 1, true},
      {"a long line cut inside a character", "a" + [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "\u20ac";
         return s;
       }(), 0, 1, true},
  };
  for (const auto& c : cases) {
    write("src/f.txt", c.bytes);
    auto r = read("src/f.txt");
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->returned_lines, c.returned) << c.name;
    EXPECT_EQ(r->total_lines, c.total) << c.name;
    EXPECT_EQ(r->truncated, c.truncated) << c.name;
    // The reported path is relative to the workspace, as given.
    EXPECT_EQ(r->path, "src/f.txt");
  }
  write("src/f.txt", "a\r\nb");
  EXPECT_EQ(read("src/f.txt")->content, "a\nb");
  write("src/f.txt", "a\rb\n");
  EXPECT_EQ(read("src/f.txt")->content, "a\rb");
}

TEST_F(FileOps, RangedReads) {
  write("src/three.txt", "one\ntwo\nthree\n");
  struct Case {
    std::uint64_t start, end;
    const char* content;
    std::uint64_t returned;
  } cases[] = {{2, 2, "two", 1}, {1, 10, "one\ntwo\nthree", 3}, {4, 9, "", 0}};
  for (const auto& c : cases) {
    auto r = read("src/three.txt", LineRange{c.start, c.end});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->returned_lines, c.returned);
    EXPECT_EQ(r->total_lines, 3u);
    EXPECT_FALSE(r->truncated);
  }
  // A start of 0 or a start after the end is rejected with this exact message.
  for (auto [s, e] : {std::pair<std::uint64_t, std::uint64_t>{0, 2}, {3, 2}}) {
    auto r = read("src/three.txt", LineRange{s, e});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("invalid range: start={} end={} (both must be 1-indexed and start <= end)", s, e));
  }
}

// A ranged read still counts every line and checks every byte, but keeps at
// most kReadRangeKeepBytes of line text and never holds a long line whole.
TEST_F(FileOps, RangedReadsAreCapped) {
  std::string lines;
  for (int i = 0; i < 300'000; ++i) lines += "x\n";
  write("src/many.txt", lines);
  auto r = read("src/many.txt", LineRange{1, 300'000});
  ASSERT_TRUE(r) << r.error().text();
  // Each line holds one byte of text, so the byte cap equals the number of lines kept.
  EXPECT_EQ(r->returned_lines, kReadRangeKeepBytes);
  EXPECT_EQ(r->total_lines, 300'000u);
  EXPECT_TRUE(r->truncated);

  if (!moxel::testing::kMemoryLimitWorks) GTEST_SKIP() << "needs RLIMIT_AS";
  // A zero block of 256 MiB as line 2 (sparse: costs no disk).
  const auto big = write("src/big.txt", "a\n");
  stdfs::resize_file(big, 2 + (std::size_t{256} << 20));
  std::ofstream(big, std::ios::binary | std::ios::app) << "\nb\n";
  struct Case {
    LineRange range;
    const char* content;
    std::uint64_t returned;
    bool truncated;
  } cases[] = {{{1, 3}, "a", 1, true}, {{3, 3}, "b", 1, false}, {{2, 2}, "", 0, true}};
  for (const auto& c : cases) {
    // Only 64 MiB of address space is left above current use, far below the 256 MiB line, so every
    // case must read past it without holding it whole.
    const int status = moxel::testing::run_with_memory_headroom(std::size_t{64} << 20, [&] {
      auto got = read("src/big.txt", c.range);
      return got && got->content == c.content && got->returned_lines == c.returned && got->total_lines == 3 &&
             got->truncated == c.truncated;
    });
    EXPECT_EQ(status, 0) << c.range.start << "-" << c.range.end;
  }
}

TEST_F(FileOps, ReadRefusals) {
  // Invalid UTF-8 fails the read even outside the requested range.
  write("src/bad.txt", "good\nfine\n\xff\xfe\n");
  for (auto range : {std::optional<LineRange>{}, std::optional<LineRange>{LineRange{1, 1}}}) {
    auto r = read("src/bad.txt", range);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("read " + (ws_ / "src/bad.txt").string() + ": ")) << r.error().text();
  }
  auto missing = read("src/missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("stat " + (ws_ / "src/missing.txt").string())) << missing.error().text();
  EXPECT_EQ(kind_of(read("src").error()), FileErrorKind::NotRegular);
  write(".git/config", "[core]\n");
  EXPECT_EQ(kind_of(read(".git/config").error()), FileErrorKind::PathBlocked);
  // A failed read leaves the file unmarked, so a later edit still meets NotReadFirst.
  EXPECT_FALSE(cache_.was_read(ws_ / "src/bad.txt"));
}

TEST_F(FileOps, EditRules) {
  write("src/a.py", "abab");
  struct Case {
    const char* name;
    std::string_view old_s, new_s;
    FileErrorKind kind;
  } refused[] = {
      {"same strings", "x", "x", FileErrorKind::EmptyEdit},
      {"not read first", "ab", "x", FileErrorKind::NotReadFirst},
  };
  // "same strings" fails on a file never read, so equal strings are refused before the read is
  // checked.
  for (const auto& c : refused) {
    auto r = edit::execute(ws_, snaps_, cache_, "src/a.py", c.old_s, c.new_s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.name;
  }
  ASSERT_TRUE(read("src/a.py"));
  auto amb = edit::execute(ws_, snaps_, cache_, "src/a.py", "ab", "x");
  ASSERT_FALSE(amb);
  EXPECT_EQ(*amb.error().file_error(),
            (FileError{FileErrorKind::Ambiguous,
                       "old_string is not unique in src/a.py; provide more surrounding context to disambiguate"}));
  // An empty old_string with a non-empty replacement counts as ambiguous; with both empty it is an
  // empty edit.
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "src/a.py", "", "x").error()), FileErrorKind::Ambiguous);
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "src/a.py", "", "").error()), FileErrorKind::EmptyEdit);
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "src/a.py", "zz", "x").error()), FileErrorKind::NoMatch);
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "README.md", "a", "b").error()), FileErrorKind::PathNotAllowed);
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "src/none.py", "a", "b").error()), FileErrorKind::NotFound);
  // None of the refused edits left a snapshot behind.
  EXPECT_TRUE(snapshot_ids().empty());

  // Changed on disk after the read.
  write("src/a.py", "abab!");
  struct stat st;
  ::stat((ws_ / "src/a.py").c_str(), &st);
  const ModTime m = mod_time_of(st);
  // Access time is left alone and the modification time moves one second past the new write, so it
  // differs from what the read recorded.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(m.sec + 1), static_cast<long>(m.nsec)}};
  ::utimensat(AT_FDCWD, (ws_ / "src/a.py").c_str(), times, 0);
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "src/a.py", "!", "?").error()), FileErrorKind::StaleRead);
  EXPECT_TRUE(snapshot_ids().empty());
}

TEST_F(FileOps, EditReplacesTheSingleOccurrenceAndSnapshotsTheOldText) {
  const auto file = write("src/a.py", "aaa");
  ::chmod(file.c_str(), 0755);
  ASSERT_TRUE(read("src/a.py"));
  // The overlapping second "aa" is not seen.
  auto r = edit::execute(ws_, snaps_, cache_, "src/a.py", "aa", "b");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(file), "ba");
  EXPECT_EQ(r->bytes_before, 3u);
  EXPECT_EQ(r->bytes_after, 2u);
  EXPECT_EQ(slurp(snaps_.root() / r->snapshot_id / "src/a.py"), "aaa");
  EXPECT_NE(manifest_of(r->snapshot_id).find("\"kind\": \"modify\""), std::string::npos);
  struct stat st;
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // an executable stays executable

  // A second edit needs no new read; line counts come from the two strings.
  write("src/b.py", "x\ny\n");
  ASSERT_TRUE(read("src/b.py"));
  // Two lines removed from "x\ny", one added from "z"; the file's trailing newline is untouched,
  // giving "z\n" and later "w\n".
  auto r2 = edit::execute(ws_, snaps_, cache_, "src/b.py", "x\ny", "z");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->lines_added, 1u);
  EXPECT_EQ(r2->lines_removed, 2u);
  ASSERT_TRUE(edit::execute(ws_, snaps_, cache_, "src/b.py", "z", "w"));
  EXPECT_EQ(slurp(ws_ / "src/b.py"), "w\n");
  // One snapshot per successful edit: one for a.py and two for b.py.
  EXPECT_EQ(snapshot_ids().size(), 3u);
}

TEST_F(FileOps, CreateRules) {
  auto r = create::execute(ws_, snaps_, "src/a/b/c.py", "print(1)\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, "src/a/b/c.py");
  // "print(1)\n" is 9 bytes and one line; the empty file below counts 0 of each.
  EXPECT_EQ(r->bytes_written, 9u);
  EXPECT_EQ(r->lines_added, 1u);
  EXPECT_EQ(slurp(ws_ / "src/a/b/c.py"), "print(1)\n");
  // A created file had no earlier content, so its snapshot holds only the manifest.
  EXPECT_EQ(stdfs::directory_iterator(snaps_.root() / r->snapshot_id)->path().filename(), ".manifest.json");
  EXPECT_NE(manifest_of(r->snapshot_id).find("\"kind\": \"create\""), std::string::npos);
  EXPECT_FALSE(cache_.was_read(ws_ / "src/a/b/c.py"));

  auto empty = create::execute(ws_, snaps_, "src/empty.py", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes_written, 0u);
  EXPECT_EQ(empty->lines_added, 0u);

  const auto before = snapshot_ids();
  EXPECT_EQ(kind_of(create::execute(ws_, snaps_, "src/a/b/c.py", "x").error()), FileErrorKind::AlreadyExists);
  // An existing directory at the path counts as AlreadyExists too.
  EXPECT_EQ(kind_of(create::execute(ws_, snaps_, "src/a", "x").error()), FileErrorKind::AlreadyExists);
  EXPECT_EQ(kind_of(create::execute(ws_, snaps_, "README.md", "x").error()), FileErrorKind::PathNotAllowed);
  // A failure after the snapshot (the parent is a file) discards it.
  auto failed = create::execute(ws_, snaps_, "src/empty.py/x.py", "x");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is_file_error());
  EXPECT_EQ(snapshot_ids(), before);
}

TEST_F(FileOps, DeleteRules) {
  write("src/a.py", "one\ntwo");
  EXPECT_EQ(kind_of(del::execute(ws_, snaps_, cache_, "src/a.py").error()), FileErrorKind::NotReadFirst);
  EXPECT_EQ(kind_of(del::execute(ws_, snaps_, cache_, "src/gone.py").error()), FileErrorKind::NotFound);
  stdfs::create_directories(ws_ / "src/dir");
  EXPECT_EQ(kind_of(del::execute(ws_, snaps_, cache_, "src/dir").error()), FileErrorKind::NotRegular);
  ASSERT_TRUE(read("src/a.py"));
  // Unlike edit, delete accepts content changed after the read, and counts the current content: 13
  // bytes in 3 lines.
  write("src/a.py", "one\ntwo\nthree");  // changed after the read: still deletable
  auto r = del::execute(ws_, snaps_, cache_, "src/a.py");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->bytes_removed, 13u);
  EXPECT_EQ(r->lines_removed, 3u);
  EXPECT_FALSE(stdfs::exists(ws_ / "src/a.py"));
  EXPECT_FALSE(cache_.was_read(ws_ / "src/a.py"));
  EXPECT_EQ(slurp(snaps_.root() / r->snapshot_id / "src/a.py"), "one\ntwo\nthree");
  EXPECT_NE(manifest_of(r->snapshot_id).find("\"kind\": \"delete\""), std::string::npos);

  write("src/bin.dat", std::string("\x00\xff\n\xfe", 4));
  // Marked as read directly, since a read would refuse these bytes; lines_removed is 0 even though
  // a newline is present.
  cache_.record(ws_ / "src/bin.dat", {});
  auto bin = del::execute(ws_, snaps_, cache_, "src/bin.dat");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->lines_removed, 0u);
}

TEST_F(FileOps, MoveRules) {
  write("src/a.py", "alpha");
  write("src/taken.py", "beta");
  EXPECT_EQ(kind_of(movefile::execute(ws_, snaps_, cache_, "src/a.py", "src/b.py").error()),
            FileErrorKind::NotReadFirst);
  ASSERT_TRUE(read("src/a.py"));
  EXPECT_EQ(kind_of(movefile::execute(ws_, snaps_, cache_, "src/a.py", "src/taken.py").error()),
            FileErrorKind::AlreadyExists);
  // Moving a file onto its own name is refused as AlreadyExists.
  EXPECT_EQ(kind_of(movefile::execute(ws_, snaps_, cache_, "src/a.py", "src/a.py").error()),
            FileErrorKind::AlreadyExists);
  EXPECT_EQ(kind_of(movefile::execute(ws_, snaps_, cache_, "src/a.py", "docs/a.py").error()),
            FileErrorKind::PathNotAllowed);
  EXPECT_EQ(kind_of(movefile::execute(ws_, snaps_, cache_, "src/none.py", "src/b.py").error()),
            FileErrorKind::NotFound);
  EXPECT_EQ(slurp(ws_ / "src/taken.py"), "beta");
  EXPECT_TRUE(snapshot_ids().empty());

  // Missing directories on the way to the destination are created.
  auto r = movefile::execute(ws_, snaps_, cache_, "src/a.py", "src/new/dir/b.py");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->from, "src/a.py");
  EXPECT_EQ(r->to, "src/new/dir/b.py");
  EXPECT_EQ(r->bytes, 5u);
  EXPECT_EQ(slurp(ws_ / "src/new/dir/b.py"), "alpha");
  EXPECT_FALSE(stdfs::exists(ws_ / "src/a.py"));
  // A move records two snapshots, a delete of the source and a create of the destination.
  EXPECT_EQ(snapshot_ids(), (std::set<std::string>{r->snapshot_id, r->dest_snapshot_id}));
  EXPECT_NE(manifest_of(r->snapshot_id).find("\"kind\": \"delete\""), std::string::npos);
  EXPECT_NE(manifest_of(r->dest_snapshot_id).find("\"kind\": \"create\""), std::string::npos);
  EXPECT_EQ(slurp(snaps_.root() / r->snapshot_id / "src/a.py"), "alpha");
  // The source is forgotten, and the destination must be read before an edit.
  EXPECT_FALSE(cache_.was_read(ws_ / "src/a.py"));
  EXPECT_EQ(kind_of(edit::execute(ws_, snaps_, cache_, "src/new/dir/b.py", "alpha", "x").error()),
            FileErrorKind::NotReadFirst);
}

// A file whose name holds backslashes has a relative text with ".." in it;
// the snapshot store refuses it, so nothing is written outside its root.
TEST_F(FileOps, BackslashNamesCannotSteerSnapshotsOutside) {
  // The file's name inside src is literally "..\..\x", one component with backslashes.
  write("src/..\\..\\x", "old");
  ASSERT_TRUE(read("src/..\\..\\x"));
  auto r = edit::execute(ws_, snaps_, cache_, "src/..\\..\\x", "old", "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("record pre-modify snapshot: ")) << r.error().text();
  EXPECT_EQ(slurp(ws_ / "src/..\\..\\x"), "old");
  EXPECT_FALSE(stdfs::exists(tmp_ / "x"));
  EXPECT_FALSE(stdfs::exists(snaps_.root()));
}

}  // namespace
}  // namespace moxel::files
