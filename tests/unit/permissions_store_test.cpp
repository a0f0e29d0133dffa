/*
 * Tests PermissionStore, which loads allow rules from .moxel/daemon/permissions.json under a
 * workspace. Session grants stay in memory, while allow_always grants are written as pretty JSON
 * to a temporary name carrying the process id and then renamed over the rules file. The tests pin
 * load results and error chains for good and broken files and the exact bytes written. They also
 * cover what is done with things left at the temporary name, and check that a failed rewrite
 * leaves rules, grants and the file unchanged with no temporary file behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "permissions/store.h"

namespace moxel::permissions {

// Lets gtest print rules as (tool, scope) in failure messages; it sits in Rule's own namespace so
// argument-dependent lookup finds it.
void PrintTo(const Rule& r, std::ostream* os) { *os << "(" << r.tool << ", " << r.scope << ")"; }

namespace {

namespace stdfs = std::filesystem;
using testing::slurp;
using testing::TempDir;

stdfs::path rules_path(const TempDir& ws) { return ws / ".moxel/daemon/permissions.json"; }
// The name ends in this process's id, the name that the failure messages below show the store
// writing to.
stdfs::path temp_path(const TempDir& ws) {
  return ws / (".moxel/daemon/permissions.tmp." + std::to_string(::getpid()));
}

bool exists_no_follow(const stdfs::path& p) {
  // lstat does not follow symlinks, so a dangling link still counts as existing, which
  // stdfs::exists would report as absent.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Matches any leftover temporary file whatever its pid suffix.
bool has_temp_files(const stdfs::path& dir) {
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("permissions.tmp.")) return true;
  }
  return false;
}

// On failure, records the error chain as a test failure and returns an empty store at the expected
// path so the calling test can still go on.
std::shared_ptr<PermissionStore> load_ok(const TempDir& ws) {
  auto store = PermissionStore::load(ws.path());
  EXPECT_TRUE(store) << (store ? "" : store.error().chain_text());
  return store ? *store : std::make_shared<PermissionStore>(rules_path(ws));
}

TEST(PermissionStoreLoad, Cases) {
  using Rules = std::vector<Rule>;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Rules rules;
    std::string cause;  // the parse error's cause, when it fails
  } cases[] = {
      {"missing file", std::nullopt, {}, ""},
      {"empty list", R"({"rules": []})", {}, ""},
      {"no rules key", "{}", {}, ""},
      {"white space after the value", "{}\n \n", {}, ""},
      {"file order, hand-written duplicates and unknown keys kept or skipped",
       R"({"version": 2, "rules": [
           {"tool": "b", "scope": "2", "action": "allow", "note": "x"},
           {"tool": "a", "scope": "1", "action": "allow"},
           {"action": "allow", "scope": "2", "tool": "b"}]})",
       {{"b", "2", RuleAction::Allow}, {"a", "1", RuleAction::Allow}, {"b", "2", RuleAction::Allow}},
       ""},
      {"empty file", "", {}, "EOF while parsing a value at line 1 column 0"},
      {"rule without scope", R"({"rules":[{"tool":"x","action":"allow"}]})", {},
       "missing field `scope` at line 1 column 39"},
      {"action deny", R"({"rules":[{"tool":"x","scope":"y","action":"deny"}]})", {},
       "unknown variant `deny`, expected `allow` at line 1 column 49"},
      {"rules twice", R"({"rules":[],"rules":[]})", {}, "duplicate field `rules` at line 1 column 19"},
      {"tool twice", R"({"rules":[{"tool":"x","tool":"x","scope":"y","action":"allow"}]})", {},
       "duplicate field `tool` at line 1 column 28"},
      {"trailing text", "{} x", {}, "trailing characters at line 1 column 4"},
  };
  // Each case gets a fresh workspace; with no content no file is written, and that must load as no
  // rules.
  for (const auto& c : cases) {
    TempDir ws;
    if (c.content) ws.write(".moxel/daemon/permissions.json", *c.content);
    auto store = PermissionStore::load(ws.path());
    // An empty cause marks a case that must load.
    if (c.cause.empty()) {
      ASSERT_TRUE(store) << c.name << ": " << store.error().chain_text();
      EXPECT_EQ((*store)->rules(), c.rules) << c.name;
      EXPECT_EQ((*store)->path(), rules_path(ws)) << c.name;
    } else {
      ASSERT_FALSE(store) << c.name;
      // A parse failure has two layers: a context naming the file, then the parser's message with
      // line and column.
      EXPECT_EQ(store.error().chain(), (std::vector<std::string>{"parse " + rules_path(ws).string(), c.cause}))
          << c.name;
    }
  }
}

TEST(PermissionStoreLoad, UnreadableFileFails) {
  TempDir ws;
  // Reading a directory fails with EISDIR, reported under a read context rather than parse.
  stdfs::create_directories(rules_path(ws));  // a directory where the file should be
  auto store = PermissionStore::load(ws.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "read " + rules_path(ws).string());
  EXPECT_EQ(store.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

TEST(PermissionStoreGrants, SessionGrantsAreExactPairsAndNeverWritten) {
  TempDir ws;
  auto store = load_ok(ws);
  store->allow_session("file_delete", "a.txt");
  store->allow_session("file_delete", "a.txt");
  EXPECT_TRUE(store->is_allowed("file_delete", "a.txt"));
  // Matching compares exact strings, with no path normalisation and no case folding.
  EXPECT_FALSE(store->is_allowed("file_delete", "./a.txt"));
  EXPECT_FALSE(store->is_allowed("file_delete", "A.txt"));
  EXPECT_FALSE(store->is_allowed("file_edit", "a.txt"));
  EXPECT_FALSE(exists_no_follow(rules_path(ws)));

  // allow_always creates the missing directory and the file; an empty scope is written as an empty
  // string.
  ASSERT_TRUE(store->allow_always("plan.create", ""));
  EXPECT_EQ(slurp(rules_path(ws)), R"({
  "rules": [
    {
      "tool": "plan.create",
      "scope": "",
      "action": "allow"
    }
  ]
})");
}

TEST(PermissionStoreWrite, WrittenBytes) {
  // Even an empty RuleFile writes the rules key, with two-space indent and no trailing newline.
  EXPECT_EQ(codec::encode_pretty(RuleFile{}), "{\n  \"rules\": []\n}");

  TempDir ws;
  auto store = load_ok(ws);
  ASSERT_TRUE(store->allow_always("file_delete", "data/old.csv"));
  EXPECT_EQ(slurp(rules_path(ws)), R"({
  "rules": [
    {
      "tool": "file_delete",
      "scope": "data/old.csv",
      "action": "allow"
    }
  ]
})");

  // The same pair again: rewritten, not repeated.
  ASSERT_TRUE(store->allow_always("file_delete", "data/old.csv"));
  ASSERT_TRUE(store->allow_always("file_delete", "data/old.csv"));
  // Three grants of one pair leave a single rule.
  EXPECT_EQ(store->rules().size(), 1u);

  // Escapes as JSON requires; characters beyond ASCII as they are.
  ASSERT_TRUE(store->allow_always("file_move", "q\"b\\s\x01\n\xC3\xA9"));
  EXPECT_EQ(slurp(rules_path(ws)), R"({
  "rules": [
    {
      "tool": "file_delete",
      "scope": "data/old.csv",
      "action": "allow"
    },
    {
      "tool": "file_move",
      "scope": "q\"b\\s\u0001\né",
      "action": "allow"
    }
  ]
})");
  // The rename consumed the temporary file.
  EXPECT_FALSE(has_temp_files(rules_path(ws).parent_path()));

  // A later daemon reads the same grants back.
  auto again = load_ok(ws);
  EXPECT_EQ(again->rules(), store->rules());
  // The escaped scope reads back to the same bytes, so the grant still matches after a reload.
  EXPECT_TRUE(again->is_allowed("file_move", "q\"b\\s\x01\n\xC3\xA9"));
}

// What is found at the temporary name is removed, never written through.
TEST(PermissionStoreWrite, ThingsLeftAtTheTemporaryName) {
  struct Case {
    const char* name;
    // Each plant puts something at the temporary name before the grant is written.
    std::function<void(const TempDir&)> plant;
  } cases[] = {
      {"stale file", [](const TempDir& ws) { ws.write(temp_path(ws).string(), "{\"rules\": [junk"); }},
      {"link to a file",
       [](const TempDir& ws) { stdfs::create_symlink(ws.write("victim.txt", "precious"), temp_path(ws)); }},
      {"link to nowhere", [](const TempDir& ws) { stdfs::create_symlink(ws / "made-by-link", temp_path(ws)); }},
  };
  for (const auto& c : cases) {
    TempDir ws;
    auto store = load_ok(ws);
    // The directory must exist before anything can be planted in it.
    stdfs::create_directories(rules_path(ws).parent_path());
    c.plant(ws);
    auto r = store->allow_always("read", "x");
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain_text();
    EXPECT_TRUE(slurp(rules_path(ws)).find("\"tool\": \"read\"") != std::string::npos) << c.name;
    EXPECT_FALSE(stdfs::is_symlink(rules_path(ws))) << c.name;
    EXPECT_FALSE(exists_no_follow(temp_path(ws))) << c.name;
    // Only the link-to-file case creates victim.txt, and its content must be untouched.
    if (stdfs::exists(ws / "victim.txt")) {
      EXPECT_EQ(slurp(ws / "victim.txt"), "precious");
    }
    // The dangling link must not have created its target.
    EXPECT_FALSE(exists_no_follow(ws / "made-by-link")) << c.name;
  }
}

// Same bytes as the store writes for one rule, so an untouched file compares equal.
constexpr std::string_view kOldFile = R"({
  "rules": [
    {
      "tool": "file_delete",
      "scope": "a.txt",
      "action": "allow"
    }
  ]
})";

// A rewrite that cannot write its temporary file fails with "write {}",
// leaves the file and the earlier grants as they were and no temporary file.
void expect_failed_rewrite_changes_nothing(const std::function<bool(const TempDir&)>& break_writes,
                                           const std::function<void(const TempDir&)>& mend) {
  TempDir ws;
  ws.write(".moxel/daemon/permissions.json", kOldFile);
  auto store = load_ok(ws);
  store->allow_session("file_edit", "s.txt");
  const auto before = store->rules();
  // If the breaking step cannot make writes fail, as for a privileged user, the rest of the helper
  // is skipped.
  if (!break_writes(ws)) GTEST_SKIP() << "writes cannot be made to fail here";

  // A pair granted before the call stays granted...
  auto held = store->allow_always("file_delete", "a.txt");
  // ...and a new one is taken back out.
  auto added = store->allow_always("file_delete", "b.txt");
  // Mending comes before the checks, so a failing ASSERT cannot leave the directory read-only or
  // the size limit at zero for later tests.
  mend(ws);

  for (const auto* r : {&held, &added}) {
    ASSERT_FALSE(*r);
    // Both calls fail at writing the temporary file, even the one whose pair was already among the
    // rules.
    EXPECT_EQ(r->error().message(), "write " + temp_path(ws).string());
    EXPECT_EQ(r->error().causes().size(), 1u);
  }
  // The rules match the snapshot from before the failing calls, so nothing was added or dropped.
  EXPECT_EQ(store->rules(), before);
  EXPECT_TRUE(store->is_allowed("file_delete", "a.txt"));
  EXPECT_FALSE(store->is_allowed("file_delete", "b.txt"));
  EXPECT_TRUE(store->is_allowed("file_edit", "s.txt"));
  EXPECT_EQ(slurp(rules_path(ws)), kOldFile);
  EXPECT_FALSE(has_temp_files(rules_path(ws).parent_path()));

  // Once writes work again the store carries on from where it was.
  ASSERT_TRUE(store->allow_always("file_delete", "b.txt"));
  // A fresh load reads the same rules, a.txt and b.txt, so the file was rewritten in full.
  EXPECT_EQ(load_ok(ws)->rules(), store->rules());
  EXPECT_EQ(store->rules().size(), 2u);
}

TEST(PermissionStoreWrite, FailureInReadOnlyDirectory) {
  const auto dir_of = [](const TempDir& ws) { return rules_path(ws).parent_path(); };
  expect_failed_rewrite_changes_nothing(
      [&](const TempDir& ws) {
        ::chmod(dir_of(ws).c_str(), 0555);
        // A privileged process writes anyway.
        const auto probe = dir_of(ws) / "probe";
        // O_EXCL makes the probe a fresh create; if it succeeds, the permission bits do not stop
        // this process.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
      },
      [&](const TempDir& ws) { ::chmod(dir_of(ws).c_str(), 0755); });
}

// The same, for any user: writes beyond the file-size limit fail with EFBIG.
TEST(PermissionStoreWrite, FailureWhileWriting) {
  // The current limits are saved so the mend step can restore them.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ would otherwise end the process when a write passes the limit; ignored, the write
  // fails with EFBIG instead.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  expect_failed_rewrite_changes_nothing(
      [&](const TempDir&) {
        ::sigaction(SIGXFSZ, &ignore, &old_action);
        struct rlimit none = saved;
        // A soft limit of zero bytes makes any write of data fail, while the hard limit is left
        // alone.
        none.rlim_cur = 0;
        return ::setrlimit(RLIMIT_FSIZE, &none) == 0;
      },
      [&](const TempDir&) {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &old_action, nullptr);
      });
}

TEST(PermissionStoreWrite, OtherFailuresTakeTheNewPairBack) {
  {
    // The rename fails: a non-empty directory stands where the file goes.
    TempDir ws;
    auto store = load_ok(ws);
    // A file inside the rules path turns it into a non-empty directory, which rename cannot
    // replace.
    ws.write(".moxel/daemon/permissions.json/keep", "");
    auto r = store->allow_always("read", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "rename " + temp_path(ws).string() + " -> " + rules_path(ws).string());
    EXPECT_FALSE(store->is_allowed("read", "x"));
    EXPECT_FALSE(has_temp_files(rules_path(ws).parent_path()));
  }
  {
    TempDir ws;
    ws.write("blocker", "");
    // Built directly, without load; blocker is a regular file, so the parent directory cannot be
    // created under it.
    PermissionStore store(ws / "blocker/daemon/permissions.json");
    auto r = store.allow_always("read", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create " + (ws / "blocker/daemon").string());
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
    EXPECT_FALSE(store.is_allowed("read", "x"));
  }
  {
    // A bare relative name has an empty parent path, which the store refuses.
    PermissionStore store("permissions.json");
    auto r = store.allow_always("read", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "permissions file has no parent");
    EXPECT_FALSE(store.is_allowed("read", "x"));
  }
  {
    TempDir ws;
    auto store = load_ok(ws);
    // 0xFF is not valid UTF-8, so the encoder refuses the scope and the pair is taken back.
    auto r = store->allow_always("read", "bad \xFF byte");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "serialize permissions");
    EXPECT_FALSE(store->is_allowed("read", "bad \xFF byte"));
  }
}

}  // namespace
}  // namespace moxel::permissions
