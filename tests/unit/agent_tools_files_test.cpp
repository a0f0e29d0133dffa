// The file tools on a real session and workspace: keys, journal entries,
// replies, the read-before-edit rule, path safety, caps and snapshots.

#include <gtest/gtest.h>

#include "agent/tools/outcome.h"
#include "agent_tools_support.h"
#include "util/codec.h"

namespace moxel::agent::tools {
namespace {

using moxel::testing::joined;
using moxel::testing::put;
using moxel::testing::slurp;
using moxel::testing::TempDir;
using moxel::testing::tool_error;
using moxel::testing::ToolSession;
using Json = nlohmann::json;

// Every snapshot manifest under the session, by snapshot id: its entry id.
std::map<std::string, std::optional<std::string>> manifests(const ToolSession& t) {
  // Snapshot id to the entry_id in its .manifest.json, nullopt when the manifest lacks that key;
  // an empty map when the snapshot root does not exist yet.
  std::map<std::string, std::optional<std::string>> out;
  const auto dir = t.session()->snapshots->root();
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& d : std::filesystem::directory_iterator(dir)) {
    auto m = Json::parse(slurp(d.path() / ".manifest.json"));
    out[d.path().filename().string()] =
        m.contains("entry_id") ? std::optional(m["entry_id"].get<std::string>()) : std::nullopt;
  }
  return out;
}

// ---- read -------------------------------------------------------------------

TEST(ReadTool, KeysEntriesAndRanges) {
  ToolSession t;
  put(t.root() / "notes.md", "one\ntwo\nthree\nfour\n");
  const auto whole = t.call("read", {{"path", "notes.md"}});
  // Key is "read::<path>::<range>"; with no range the last part is empty, with one it is
  // "start-end".
  EXPECT_EQ(whole.key, "read::notes.md::");
  EXPECT_FALSE(whole.is_error);
  EXPECT_EQ(whole.content, "<read path=\"notes.md\" total_lines=\"4\" returned_lines=\"4\">\none\ntwo\nthree\nfour\n</read>\n");
  auto reads = t.entries_of<fs::kind::FileRead>();
  ASSERT_EQ(reads.size(), 1u);
  // No range means nullopt bounds; a 4-line file gives 4 total and 4 returned lines.
  EXPECT_EQ(reads[0], (fs::kind::FileRead{"notes.md", std::nullopt, std::nullopt, 4, 4, false}));
  // The reply's entry_id names the entry the call just appended.
  EXPECT_EQ(whole.entry_id, t.entries().back().id);

  // Range bounds are 1-indexed and inclusive: start 3, end 3 returns only "three".
  const auto one = t.call("read", {{"path", "notes.md"}, {"range", {{"start", 3}, {"end", 3}}}});
  EXPECT_EQ(one.key, "read::notes.md::3-3");
  EXPECT_EQ(one.content, "<read path=\"notes.md\" total_lines=\"4\" returned_lines=\"1\">\nthree\n</read>\n");
  EXPECT_EQ(t.entries_of<fs::kind::FileRead>()[1], (fs::kind::FileRead{"notes.md", 3, 3, 4, 1, false}));
}

TEST(ReadTool, Failures) {
  TempDir outside;
  ToolSession t;
  put(t.root() / ".git/config", "[core]\n");
  std::filesystem::create_directories(t.root() / "src");
  put(t.root() / "notes.md", "a\nb\n");
  const auto parent = t.root().parent_path().string();
  struct Case {
    Json input;
    std::string content;
  };
  // Each case fails before any entry is written, which the empty journal at the end checks.
  const std::vector<Case> cases = {
      {{{"path", ".git/config"}}, tool_error("path-blocked", "path is on the read block-list: .git/config")},
      {{{"path", "../outside.txt"}},
       tool_error("path-not-allowed",
                  "path not in writable allow-list: " + parent + "/outside.txt (escapes workspace root)")},
      {{{"path", "src"}}, tool_error("not-regular", "path is not a regular file: src")},
      {{{"path", "missing.md"}},
       tool_error("execution-failed", "read failed: stat " + (t.root() / "missing.md").string() +
                                          ": No such file or directory (os error 2)")},
      {{{"path", "notes.md"}, {"range", {{"start", 0}, {"end", 2}}}},
       tool_error("execution-failed",
                  "read failed: invalid range: start=0 end=2 (both must be 1-indexed and start <= end)")},
      {{{"path", "notes.md"}, {"range", {{"start", 3}, {"end", 2}}}},
       tool_error("execution-failed",
                  "read failed: invalid range: start=3 end=2 (both must be 1-indexed and start <= end)")},
  };
  for (const auto& c : cases) {
    const auto out = t.call("read", c.input);
    EXPECT_EQ(out.content, c.content) << c.input.dump();
    EXPECT_TRUE(out.is_error);
    // Failed calls carry no entry_id.
    EXPECT_FALSE(out.entry_id);
  }
  EXPECT_TRUE(t.entries().empty());
}

// ---- glob and grep ---------------------------------------------------------

TEST(GlobTool, MatchesInByteOrderBlockedSkippedEmptyAndCapped) {
  ToolSession t;
  // Byte order puts "src/B.py" (0x42) before "src/a.py" and "src/b.py" (0x61, 0x62); .venv and
  // node_modules are skipped and README does not match, leaving 3.
  for (const char* f : {"src/b.py", "src/a.py", "src/B.py", ".venv/lib/x.py", "node_modules/m.py", "README"}) {
    put(t.root() / f, "x\n");
  }
  const auto out = t.call("glob", {{"pattern", "**/*.py"}});
  EXPECT_EQ(out.key, "glob::**/*.py");
  EXPECT_EQ(t.entries_of<fs::kind::Glob>().back(), (fs::kind::Glob{"**/*.py", 3, false}));
  const auto b = out.content.find("src/B.py"), a = out.content.find("src/a.py"), bb = out.content.find("src/b.py");
  EXPECT_TRUE(b < a && a < bb) << out.content;
  EXPECT_EQ(out.content.find(".venv"), std::string::npos);

  EXPECT_EQ(out.content, "<glob pattern=\"**/*.py\" matches=\"3\">\n  <path>src/B.py</path>\n  <path>src/a.py</path>\n"
                         "  <path>src/b.py</path>\n</glob>\n");
  const auto none = t.call("glob", {{"pattern", "*.rs"}});
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.content, "<glob pattern=\"*.rs\" matches=\"0\">\n</glob>\n");
  EXPECT_EQ(t.entries_of<fs::kind::Glob>().back(), (fs::kind::Glob{"*.rs", 0, false}));

  // 1001 matching files against a cap of 1000: the entry records 1000 and truncated.
  for (int i = 0; i < 1001; ++i) put(t.root() / "many" / (std::to_string(i) + ".txt"), "");
  const auto capped = t.call("glob", {{"pattern", "many/*.txt"}});
  EXPECT_NE(capped.content.find("truncated=\"true\""), std::string::npos);
  EXPECT_EQ(t.entries_of<fs::kind::Glob>().back(), (fs::kind::Glob{"many/*.txt", 1000, true}));

  // An unclosed bracket fails to compile; the error quotes the pattern.
  const auto bad = t.call("glob", {{"pattern", "src/[a"}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_NE(bad.content.find("glob failed: compile glob pattern `src/[a`"), std::string::npos) << bad.content;
}

TEST(GrepTool, KeysScopesAndEntries) {
  ToolSession t;
  put(t.root() / "src/main.py", "def main():\n    pass\n");
  put(t.root() / ".git/HEAD", "main\n");
  // .git/HEAD also contains "main", yet only one match counts, so .git is not searched; the key's
  // path part is empty when path is absent or JSON null.
  const auto all = t.call("grep", {{"pattern", "main"}});
  EXPECT_EQ(all.key, "grep::main::");
  EXPECT_EQ(t.entries_of<fs::kind::Grep>().back(), (fs::kind::Grep{"main", std::nullopt, 1, false}));
  const auto scoped = t.call("grep", {{"pattern", "main"}, {"path", "src"}});
  EXPECT_EQ(scoped.key, "grep::main::src");
  EXPECT_EQ(t.entries_of<fs::kind::Grep>().back(), (fs::kind::Grep{"main", "src", 1, false}));
  const auto null_path = t.call("grep", {{"pattern", "main"}, {"path", nullptr}});
  EXPECT_EQ(null_path.key, "grep::main::");

  EXPECT_EQ(scoped.content, "<grep pattern=\"main\" matches=\"1\">\n  <match path=\"src/main.py\" line=\"1\">def "
                            "main():</match>\n</grep>\n");
  const auto none = t.call("grep", {{"pattern", "<\"&>"}});
  // Pattern characters are XML-escaped in the reply attribute.
  EXPECT_EQ(none.content, "<grep pattern=\"&lt;&quot;&amp;&gt;\" matches=\"0\">\n</grep>\n");

  // The path as given: the model never learns where the workspace lies.
  for (const std::string path : {"nope", "src/nope.py"}) {
    const auto missing = t.call("grep", {{"pattern", "x"}, {"path", path}});
    EXPECT_EQ(missing.content, tool_error("not-found", "path does not exist: " + path));
  }
  const auto escaping = t.call("grep", {{"pattern", "x"}, {"path", "../elsewhere"}});
  EXPECT_EQ(escaping.content,
            tool_error("path-not-allowed", "path not in writable allow-list: " + t.root().parent_path().string() +
                                               "/elsewhere (escapes workspace root)"));
  const auto bad = t.call("grep", {{"pattern", "("}});
  EXPECT_NE(bad.content.find("grep failed: compile regex `(`"), std::string::npos) << bad.content;
}

// 200 matches fill the cap without truncation; a 201st keeps the count at 200 and sets truncated.
TEST(GrepTool, TruncatedOnlyWhenAMatchWasDropped) {
  ToolSession t;
  std::string exactly, more;
  for (int i = 0; i < 200; ++i) exactly += "hit\n";
  put(t.root() / "a/exact.txt", exactly);
  const auto full = t.call("grep", {{"pattern", "hit"}, {"path", "a"}});
  EXPECT_EQ(full.content.find("truncated"), std::string::npos);
  EXPECT_EQ(t.entries_of<fs::kind::Grep>().back(), (fs::kind::Grep{"hit", "a", 200, false}));

  put(t.root() / "a/one_more.txt", "hit\n");
  const auto cut = t.call("grep", {{"pattern", "hit"}, {"path", "a"}});
  EXPECT_NE(cut.content.find("truncated=\"true\""), std::string::npos);
  EXPECT_EQ(t.entries_of<fs::kind::Grep>().back(), (fs::kind::Grep{"hit", "a", 200, true}));
}

// ---- create and edit --------------------------------------------------------

TEST(CreateTool, WritesJournalsAndLinksItsSnapshot) {
  ToolSession t;
  // Every case here that writes files calls give_plan first.
  t.give_plan();
  // Empty content and an empty rationale are accepted; missing parent directories get created, and
  // 0 bytes and 0 lines are recorded.
  const auto empty = t.call("file_create", {{"path", "src/new/empty.py"}, {"content", ""}, {"rationale", ""}});
  ASSERT_FALSE(empty.is_error) << empty.content;
  EXPECT_EQ(empty.key, "file_create::src/new/empty.py");
  auto created = t.entries_of<fs::kind::FileCreated>();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].path, "src/new/empty.py");
  EXPECT_EQ(created[0].bytes_written, 0u);
  EXPECT_EQ(created[0].lines_added, 0u);
  EXPECT_EQ(created[0].rationale, "");
  EXPECT_EQ(empty.content, R"(<file_created path="src/new/empty.py" bytes="0" snapshot=")" + created[0].snapshot_step +
                               "\"/>");
  EXPECT_EQ(empty.entry_id, t.entries().back().id);

  // Line counts: "a\nb" is 2 (a last line without newline counts), "a\nb\n" is 2 (a trailing
  // newline adds none), "a\n\n" is 2 (the empty second line counts).
  for (const auto& [content, lines] : std::vector<std::pair<std::string, unsigned>>{{"a\nb", 2}, {"a\nb\n", 2}, {"a\n\n", 2}}) {
    // The current entry count keeps each path distinct so no create hits already-exists.
    const std::string path = "src/lines" + std::to_string(t.entries().size()) + ".txt";
    ASSERT_FALSE(t.call("file_create", {{"path", path}, {"content", content}, {"rationale", "r"}}).is_error);
    EXPECT_EQ(t.entries_of<fs::kind::FileCreated>().back().lines_added, lines) << content;
  }

  // The "./" form reaches the same file: the error shows the normalized path, the key keeps the
  // raw input, and the file keeps its empty content.
  const auto again = t.call("file_create", {{"path", "./src/new/empty.py"}, {"content", "x"}, {"rationale", "r"}});
  EXPECT_EQ(again.content, tool_error("already-exists", "path already exists: src/new/empty.py"));
  EXPECT_EQ(again.key, "file_create::./src/new/empty.py");
  EXPECT_EQ(slurp(t.root() / "src/new/empty.py"), "");

  // The reply escapes the path for XML while the journal keeps it raw.
  const auto odd = t.call("file_create", {{"path", "src/a&<\">.txt"}, {"content", "x"}, {"rationale", "r"}});
  EXPECT_NE(odd.content.find(R"(path="src/a&amp;&lt;&quot;&gt;.txt")"), std::string::npos) << odd.content;
  EXPECT_EQ(t.entries_of<fs::kind::FileCreated>().back().path, "src/a&<\">.txt");
}

Json edit_input(const std::string& path, const std::string& from, const std::string& to) {
  return {{"path", path}, {"old_string", from}, {"new_string", to}, {"rationale", "r"}};
}

TEST(EditTool, ReadBeforeEditAndFreshness) {
  ToolSession t;
  t.give_plan();
  // Creating a file does not count as reading it.
  ASSERT_FALSE(t.call("file_create", {{"path", "src/a.py"}, {"content", "x = 1\ny = 2\n"}, {"rationale", "r"}}).is_error);
  // Created is not read.
  EXPECT_EQ(t.call("file_edit", edit_input("src/a.py", "x = 1", "x = 3")).content,
            tool_error("not-read-first", "you must read src/a.py before editing it"));
  ASSERT_FALSE(t.call("read", {{"path", "src/a.py"}}).is_error);
  const auto first = t.call("file_edit", edit_input("src/a.py", "x = 1", "x = 3"));
  ASSERT_FALSE(first.is_error) << first.content;
  EXPECT_EQ(first.key, "file_edit::src/a.py::x = 1");
  const auto edited = t.entries_of<fs::kind::FileEdited>();
  // "x = 1\ny = 2\n" is 12 bytes; swapping "x = 1" for "x = 3" keeps 12 and counts one line
  // removed and one added.
  EXPECT_EQ(edited[0].bytes_before, 12u);
  EXPECT_EQ(edited[0].bytes_after, 12u);
  EXPECT_EQ(edited[0].lines_added, 1u);
  EXPECT_EQ(edited[0].lines_removed, 1u);
  EXPECT_EQ(first.content, R"(<file_edited path="src/a.py" bytes_before="12" bytes_after="12" snapshot=")" +
                               edited[0].snapshot_step + "\"/>");
  // Its own write keeps the file fresh: a second edit needs no new read.
  ASSERT_FALSE(t.call("file_edit", edit_input("src/a.py", "y = 2", "y = 4")).is_error);
  EXPECT_EQ(slurp(t.root() / "src/a.py"), "x = 3\ny = 4\n");

  // A change from outside makes the read stale until it is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put(t.root() / "src/a.py", "x = 3\ny = 4\nz = 5\n");
  EXPECT_EQ(t.call("file_edit", edit_input("src/a.py", "z = 5", "z = 6")).content,
            tool_error("stale-read", "file src/a.py changed since you last read it; re-read before editing"));
  ASSERT_FALSE(t.call("read", {{"path", "src/a.py"}}).is_error);
  EXPECT_FALSE(t.call("file_edit", edit_input("src/a.py", "z = 5", "z = 6")).is_error);
}

TEST(EditTool, ReplacementRules) {
  ToolSession t;
  t.give_plan();
  put(t.root() / "src/a.txt", "aaa\n");
  put(t.root() / "src/b.txt", "aaaa\n");
  ASSERT_FALSE(t.call("read", {{"path", "src/a.txt"}}).is_error);
  ASSERT_FALSE(t.call("read", {{"path", "src/b.txt"}}).is_error);
  // Identical strings are refused before the path is checked, so even a missing file yields
  // empty-edit.
  EXPECT_EQ(t.call("file_edit", edit_input("src/missing.txt", "same", "same")).content,
            tool_error("empty-edit", "old_string and new_string must differ"));
  // "aaa" holds "aa" once without overlap, so it is unique and becomes "ba"; "aaaa" holds it twice
  // and is ambiguous.
  EXPECT_FALSE(t.call("file_edit", edit_input("src/a.txt", "aa", "b")).is_error);
  EXPECT_EQ(slurp(t.root() / "src/a.txt"), "ba\n");
  EXPECT_EQ(t.call("file_edit", edit_input("src/b.txt", "aa", "b")).content,
            tool_error("ambiguous", "old_string is ambiguous: old_string is not unique in src/b.txt; provide more "
                                    "surrounding context to disambiguate"));
  EXPECT_EQ(t.call("file_edit", edit_input("src/b.txt", "zz", "b")).content,
            tool_error("no-match", "no match for old_string in src/b.txt"));
  // A missing file reports not-found, not not-read-first.
  EXPECT_EQ(t.call("file_edit", edit_input("src/none.txt", "a", "b")).content,
            tool_error("not-found", "path does not exist: src/none.txt"));
}

// ---- delete and move --------------------------------------------------------

TEST(DeleteTool, NeedsAReadAndARegularFile) {
  ToolSession t;
  t.give_plan();
  put(t.root() / "src/a.py", "x\n");
  const Json del = {{"path", "src/a.py"}, {"rationale", "r"}};
  // An unread file cannot be deleted; directory and missing-path errors are reported regardless of
  // reads.
  EXPECT_EQ(t.call("file_delete", del).content, tool_error("not-read-first", "you must read src/a.py before editing it"));
  std::filesystem::create_directories(t.root() / "src/dir");
  EXPECT_EQ(t.call("file_delete", {{"path", "src/dir"}, {"rationale", "r"}}).content,
            tool_error("not-regular", "path is not a regular file: src/dir"));
  EXPECT_EQ(t.call("file_delete", {{"path", "src/gone.py"}, {"rationale", "r"}}).content,
            tool_error("not-found", "path does not exist: src/gone.py"));

  // Changed after the read: deleted all the same, the snapshot has the new bytes.
  ASSERT_FALSE(t.call("read", {{"path", "src/a.py"}}).is_error);
  put(t.root() / "src/a.py", "changed\n");
  const auto out = t.call("file_delete", del);
  ASSERT_FALSE(out.is_error) << out.content;
  const auto deleted = t.entries_of<fs::kind::FileDeleted>();
  EXPECT_EQ(deleted[0].bytes_removed, 8u);
  EXPECT_EQ(deleted[0].lines_removed, 1u);
  EXPECT_EQ(out.content,
            R"(<file_deleted path="src/a.py" bytes="8" snapshot=")" + deleted[0].snapshot_step + "\"/>");
  EXPECT_EQ(slurp(t.session()->snapshots->root() / deleted[0].snapshot_step / "src/a.py"), "changed\n");
  // The read is forgotten with the file.
  put(t.root() / "src/a.py", "again\n");
  EXPECT_NE(t.call("file_delete", del).content.find("not-read-first"), std::string::npos);

  // A file that is not UTF-8 cannot go through the read tool; it is entered
  // in the read cache as a read would.
  put(t.root() / "src/bin.dat", std::string("\xff\xfe\n\x80", 4));
  {
    auto canon = std::filesystem::canonical(t.root() / "src/bin.dat");
    struct stat st;
    ASSERT_EQ(::stat(canon.c_str(), &st), 0);
    t.session()->read_cache->record(canon, files::mod_time_of(st));
  }
  const auto bin = t.call("file_delete", {{"path", "src/bin.dat"}, {"rationale", "r"}});
  ASSERT_FALSE(bin.is_error) << bin.content;
  EXPECT_EQ(t.entries_of<fs::kind::FileDeleted>().back().lines_removed, 0u);
  EXPECT_EQ(t.entries_of<fs::kind::FileDeleted>().back().bytes_removed, 4u);
}

TEST(MoveTool, NeedsAReadAndLinksBothSnapshots) {
  ToolSession t;
  t.give_plan();
  put(t.root() / "src/a.py", "print(1)\n");
  put(t.root() / "src/b.py", "x\n");
  const Json move = {{"from", "src/a.py"}, {"to", "src/new/dir/c.py"}, {"rationale", ""}};
  EXPECT_EQ(t.call("file_move", move).content, tool_error("not-read-first", "you must read src/a.py before editing it"));
  ASSERT_FALSE(t.call("read", {{"path", "src/a.py"}}).is_error);
  // Moving onto itself or onto an existing file is refused as already-exists.
  EXPECT_EQ(t.call("file_move", {{"from", "src/a.py"}, {"to", "src/a.py"}, {"rationale", "r"}}).content,
            tool_error("already-exists", "path already exists: src/a.py"));
  EXPECT_EQ(t.call("file_move", {{"from", "src/a.py"}, {"to", "src/b.py"}, {"rationale", "r"}}).content,
            tool_error("already-exists", "path already exists: src/b.py"));

  // Absolute paths inside the workspace are accepted; the entry stores them relative to the root.
  const auto out = t.call("file_move", {{"from", (t.root() / "src/a.py").string()},
                                        {"to", (t.root() / "src/new/dir/c.py").string()},
                                        {"rationale", ""}});
  ASSERT_FALSE(out.is_error) << out.content;
  const auto moved = t.entries_of<fs::kind::FileMoved>();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].from_, "src/a.py");
  EXPECT_EQ(moved[0].to_, "src/new/dir/c.py");
  // "print(1)\n" is 9 bytes.
  EXPECT_EQ(moved[0].bytes, 9u);
  EXPECT_EQ(moved[0].rationale, "");
  EXPECT_EQ(out.content, R"(<file_moved from="src/a.py" to="src/new/dir/c.py" bytes="9" snapshot=")" +
                             moved[0].snapshot_step + R"(" dest_snapshot=")" + moved[0].dest_snapshot_step + "\"/>");
  // Both the source and destination snapshots' manifests name the move's entry.
  const auto m = manifests(t);
  EXPECT_EQ(m.at(moved[0].snapshot_step), out.entry_id);
  EXPECT_EQ(m.at(moved[0].dest_snapshot_step), out.entry_id);
  // The source's read is forgotten and the destination is not read yet.
  EXPECT_EQ(t.call("file_edit", edit_input("src/new/dir/c.py", "1", "2")).content,
            tool_error("not-read-first", "you must read src/new/dir/c.py before editing it"));
}

TEST(FileTools, EverySnapshotPointsAtTheEntryThatRecordsIt) {
  ToolSession t;
  t.give_plan();
  ASSERT_FALSE(t.call("file_create", {{"path", "src/a.py"}, {"content", "a\n"}, {"rationale", "r"}}).is_error);
  ASSERT_FALSE(t.call("read", {{"path", "src/a.py"}}).is_error);
  ASSERT_FALSE(t.call("file_edit", edit_input("src/a.py", "a", "b")).is_error);
  ASSERT_FALSE(t.call("file_move", {{"from", "src/a.py"}, {"to", "src/b.py"}, {"rationale", "r"}}).is_error);
  ASSERT_FALSE(t.call("read", {{"path", "src/b.py"}}).is_error);
  ASSERT_FALSE(t.call("file_delete", {{"path", "src/b.py"}, {"rationale", "r"}}).is_error);

  std::map<std::string, std::string> entry_of_snapshot;
  for (const auto& e : t.entries()) {
    // Visiting the variant's base finds every kind with a snapshot_step field; FileMoved also
    // contributes its destination snapshot.
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (requires { k.snapshot_step; }) entry_of_snapshot[k.snapshot_step] = e.id;
          if constexpr (std::is_same_v<K, fs::kind::FileMoved>) entry_of_snapshot[k.dest_snapshot_step] = e.id;
        },
        static_cast<const fs::EntryKind::Base&>(e.kind));
  }
  const auto m = manifests(t);
  // The sequence takes five snapshots, and each manifest must point at the entry that names it.
  EXPECT_EQ(m.size(), 5u);  // create, edit, move (two), delete
  for (const auto& [snapshot, entry_id] : m) EXPECT_EQ(entry_id, entry_of_snapshot.at(snapshot)) << snapshot;
}

// ---- Path safety --------------------------------------------------------------

TEST(FileTools, PathsOutsideTheWritableWorkspaceAreRefused) {
  TempDir outside;
  put(outside.path() / "canary.txt", "canary\n");
  ToolSession t;
  t.give_plan();
  std::filesystem::create_directories(t.root() / "src");
  // A link inside the workspace that points outside is followed, so the refusal shows the target's
  // path.
  std::filesystem::create_symlink(outside.path(), t.root() / "src/link");
  put(t.root() / ".git/hooks/keep", "");
  const std::string root = t.root().string();
  const std::string escapes = " (escapes workspace root)";
  const std::string rel_outside = std::filesystem::relative(outside.path() / "canary.txt", t.root()).string();

  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {rel_outside, "path not in writable allow-list: " + (outside.path() / "canary.txt").string() + escapes},
      {"../x.py", "path not in writable allow-list: " + t.root().parent_path().string() + "/x.py" + escapes},
      {(outside.path() / "canary.txt").string(),
       "path not in writable allow-list: " + (outside.path() / "canary.txt").string() + escapes},
      {"src/link/canary.txt", "path not in writable allow-list: " + (outside.path() / "canary.txt").string() + escapes},
      {".git/hooks/x", "path not in writable allow-list: .git/hooks/x"},
      {".moxel/daemon/permissions.json", "path not in writable allow-list: .moxel/daemon/permissions.json"},
      {"src", "path not in writable allow-list: src"},
  };
  // Runs one path through every writing slot: create, edit, delete, move source and move
  // destination; "{tool}" in the message becomes the tool's name.
  auto check = [&](const std::string& path, const std::string& code, const std::string& message) {
    const Json inputs[] = {
        {{"path", path}, {"content", "pwned\n"}, {"rationale", "r"}},
        edit_input(path, "canary", "pwned"),
        {{"path", path}, {"rationale", "r"}},
        {{"from", path}, {"to", "src/moved.txt"}, {"rationale", "r"}},
        {{"from", "src/ok.txt"}, {"to", path}, {"rationale", "r"}},
    };
    const char* tools[] = {"file_create", "file_edit", "file_delete", "file_move", "file_move"};
    for (std::size_t i = 0; i < 5; ++i) {
      std::string expected = message;
      if (auto at = expected.find("{tool}"); at != std::string::npos) expected.replace(at, 6, tools[i]);
      const auto out = t.call(tools[i], inputs[i]);
      EXPECT_EQ(out.content, tool_error(code, expected)) << tools[i] << " " << path;
    }
  };
  // src/ok.txt is read first so move cases using it as source fail on the destination path, not on
  // the read rule.
  put(t.root() / "src/ok.txt", "ok\n");
  ASSERT_FALSE(t.call("read", {{"path", "src/ok.txt"}}).is_error);
  for (const auto& c : cases) check(c.path, "path-not-allowed", c.message);

  // A ".." through a directory that does not exist cannot be resolved ...
  check("src/n/../../.git/hooks/x", "execution-failed",
        "{tool} failed: canonicalize " + root + "/src/n/../..: No such file or directory (os error 2)");
  // ... and through one that does, it lands in .git, which is not writable.
  std::filesystem::create_directories(t.root() / "src/n");
  check("src/n/../../.git/hooks/x", "path-not-allowed", "path not in writable allow-list: .git/hooks/x");

  // The outside directory must still hold only the canary, unchanged, and nothing may be created
  // in .git or journalled.
  EXPECT_EQ(slurp(outside.path() / "canary.txt"), "canary\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
  EXPECT_FALSE(std::filesystem::exists(t.root() / ".git/hooks/x"));
  EXPECT_TRUE(t.entries_of<fs::kind::FileCreated>().empty());
  EXPECT_TRUE(t.entries_of<fs::kind::FileMoved>().empty());
}

}  // namespace
}  // namespace moxel::agent::tools
