/*
 * Exercises the Snapshots store, which keeps one ULID-named directory per step under its root.
 * Each directory holds a .manifest.json record and, for modify and delete, the file's old bytes at
 * its relative path. The tests check each record kind, the manifest's exact JSON layout, how
 * attach_entry_id rewrites it, and how discard removes a step. They also check that paths or step
 * ids that could leave the root are refused without creating anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/temp_dir.h"
#include "snapshots/snapshots.h"
#include "util/ulid.h"

namespace moxel::snapshots {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::slurp;
using moxel::testing::TempDir;

class SnapshotStore : public ::testing::Test {
 protected:
  // Reads a step's manifest as raw text, so tests can compare its layout byte for byte.
  std::string manifest(const std::string& id) const { return slurp(store_.root() / id / ".manifest.json"); }
  // Lists a step's regular files relative to its directory, sorted so the result does not depend
  // on iteration order.
  std::vector<std::string> files_in(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(store_.root() / id)) {
      if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), store_.root() / id).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_;
  // The root is not created on construction: the refusal test expects it absent after only
  // rejected calls.
  Snapshots store_{tmp_ / "session/snapshots"};
};

TEST_F(SnapshotStore, PreCreateWritesOnlyTheManifest) {
  auto id = store_.record_pre_create("notes/new.md");
  ASSERT_TRUE(id) << id.error().chain_text();
  EXPECT_TRUE(ulid::is_valid(*id));
  EXPECT_EQ(files_in(*id), std::vector<std::string>{".manifest.json"});
  // The layout is fixed: two-space indent, keys in the order step_id, path, kind, ts, and ts in
  // UTC with an optional fraction of one to nine digits.
  const std::regex form("\\{\n  \"step_id\": \"" + *id +
                        "\",\n  \"path\": \"notes/new.md\",\n  \"kind\": \"create\",\n  \"ts\": \"\\d{4}-\\d\\d-\\d\\dT"
                        "\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?Z\"\n\\}");
  EXPECT_TRUE(std::regex_match(manifest(*id), form)) << manifest(*id);
}

TEST_F(SnapshotStore, PreModifyAndPreDeleteKeepTheOldBytes) {
  auto mod = store_.record_pre_modify("src/app/main.py", "print('hi')\n");
  ASSERT_TRUE(mod);
  EXPECT_EQ(files_in(*mod), (std::vector<std::string>{".manifest.json", "src/app/main.py"}));
  EXPECT_EQ(slurp(store_.root() / *mod / "src/app/main.py"), "print('hi')\n");
  EXPECT_NE(manifest(*mod).find("\"kind\": \"modify\""), std::string::npos);

  auto del = store_.record_pre_delete("src/empty.py", "");
  ASSERT_TRUE(del);
  EXPECT_TRUE(stdfs::exists(store_.root() / *del / "src/empty.py"));
  // Empty old content is still written, as a zero-byte file.
  EXPECT_EQ(stdfs::file_size(store_.root() / *del / "src/empty.py"), 0u);
  EXPECT_NE(manifest(*del).find("\"kind\": \"delete\""), std::string::npos);
}

TEST_F(SnapshotStore, SnapshotsInOneMillisecondAreDistinct) {
  std::set<std::string> ids;
  // Twenty calls in a row can fall in one millisecond; the ids must still differ.
  for (int i = 0; i < 20; ++i) ids.insert(*store_.record_pre_create("src/a.py"));
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(SnapshotStore, AttachSetsAndReplacesTheEntryId) {
  auto id = *store_.record_pre_create("src/a.py");
  const std::string before = manifest(id);
  ASSERT_TRUE(store_.attach_entry_id(id, "ENTRY1"));
  const std::string after = manifest(id);
  // Dropping the last two characters, the newline and the closing brace, leaves the manifest open
  // after ts's value, and entry_id follows as the last key. A second attach replaces that key
  // rather than adding another.
  EXPECT_EQ(after, before.substr(0, before.size() - 2) + ",\n  \"entry_id\": \"ENTRY1\"\n}");
  ASSERT_TRUE(store_.attach_entry_id(id, "ENTRY2"));
  EXPECT_EQ(manifest(id), before.substr(0, before.size() - 2) + ",\n  \"entry_id\": \"ENTRY2\"\n}");
}

TEST_F(SnapshotStore, AttachFailures) {
  const std::string never = ulid::generate();
  auto missing = store_.attach_entry_id(never, "E");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + (store_.root() / never / ".manifest.json").string());

  auto id = *store_.record_pre_create("src/a.py");
  const stdfs::path file = store_.root() / id / ".manifest.json";
  // An extra key is accepted; the rewrite keeps the known keys in their order and drops note.
  std::ofstream(file) << R"({"step_id":"S","path":"p","kind":"create","ts":"t","note":"x"})";
  ASSERT_TRUE(store_.attach_entry_id(id, "E"));
  EXPECT_EQ(slurp(file), "{\n  \"step_id\": \"S\",\n  \"path\": \"p\",\n  \"kind\": \"create\",\n  \"ts\": \"t\",\n"
                         "  \"entry_id\": \"E\"\n}");

  const std::string bad = R"({"step_id":"S","path":"p","kind":"rename","ts":"t"})";
  std::ofstream(file) << bad;
  auto parse = store_.attach_entry_id(id, "E");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().message(), "parse " + file.string());
  EXPECT_EQ(parse.error().causes(),
            std::vector<std::string>{"unknown variant `rename`, expected one of `create`, `modify`, `delete` at line 1 "
                                     "column 41"});
  // A failed parse leaves the file as it was.
  EXPECT_EQ(slurp(file), bad);

  // The array form of the record reads too.
  std::ofstream(file) << R"(["S","p","modify","t"])";
  ASSERT_TRUE(store_.attach_entry_id(id, "E"));
  EXPECT_NE(slurp(file).find("\"kind\": \"modify\",\n  \"ts\": \"t\",\n  \"entry_id\": \"E\""), std::string::npos);
}

TEST_F(SnapshotStore, DiscardRemovesAndToleratesMissing) {
  auto id = *store_.record_pre_modify("src/a.py", "x");
  store_.discard(id);
  EXPECT_FALSE(stdfs::exists(store_.root() / id));
  store_.discard(id);
  store_.discard(ulid::generate());
}

// Content goes to <dir>/<path>, so only plain relative names are accepted.
TEST_F(SnapshotStore, RefusesPathsThatCouldLeaveTheStore) {
  // Absolute, parent, empty, doubled-slash, dot and trailing-slash forms are each refused by all
  // three record calls.
  const char* bad[] = {"/etc/passwd", "../x", "src/../../x", "src/../../../outside", "", "src//a.py",
                       "./a.py", "src/.", "src/..", "a/"};
  for (const char* p : bad) {
    EXPECT_FALSE(store_.record_pre_modify(p, "payload")) << p;
    EXPECT_FALSE(store_.record_pre_delete(p, "payload")) << p;
    EXPECT_FALSE(store_.record_pre_create(p)) << p;
  }
  EXPECT_FALSE(stdfs::exists(store_.root()));
  EXPECT_FALSE(stdfs::exists(tmp_ / "x"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "session/x"));
  // A name with backslashes is one plain component on POSIX.
  EXPECT_TRUE(store_.record_pre_modify("src/..\\..\\x", "payload"));

  // Step ids are plain names too: ".." must not reach the session directory.
  stdfs::create_directories(store_.root());
  // Discard of .. or ../.. must not remove anything above the root.
  store_.discard("..");
  store_.discard("../..");
  EXPECT_TRUE(stdfs::exists(tmp_ / "session/snapshots"));
  EXPECT_FALSE(store_.attach_entry_id("..", "E"));
}

}  // namespace
}  // namespace moxel::snapshots
