// What a workspace's daemon keeps under `.moxel` is its user's alone:
// directories 0700 and files 0600 whatever the umask, and the access token
// that TCP clients must show.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "backlog/store.h"
#include "fs/journal.h"
#include "fs/lock.h"
#include "fs/session.h"
#include "fs/token.h"
#include "permissions/store.h"
#include "plans/store.h"
#include "snapshots/snapshots.h"
#include "support/temp_dir.h"
#include "util/fd.h"
#include "util/fileio.h"

namespace moxel::fs {
namespace {

using moxel::testing::TempDir;

// Sets the process's umask for one test.
class UmaskGuard {
 public:
  // umask is process-wide, so the old mask is kept and restored in the destructor. This also runs
  // when an ASSERT leaves the test early.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Gives the permission and special bits of p itself, not following links. On lstat failure it
// returns 07777, which equals none of the modes checked, so a missing path fails the comparison.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(PrivateFiles, ExactModesWhateverTheUmask) {
  // The masks range from none to 0277, which strips even the owner's write bit. The expected 0700
  // and 0600 must therefore be set explicitly rather than left to the mask.
  for (const mode_t mask : {0000, 0002, 0022, 0077, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    UmaskGuard guard(mask);
    TempDir dir;
    const auto deep = dir / "a/b/c";
    // make_private_dirs returns an error code that is false on success.
    ASSERT_FALSE(make_private_dirs(deep));
    for (const auto& d : {dir / "a", dir / "a/b", deep}) EXPECT_EQ(mode_of(d), 0700u) << d;

    // Made anew, truncated, exclusively made: 0600 each time.
    for (const int flags : {O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_EXCL}) {
      // A new name per flag set, so that the O_EXCL case does not meet a file made by an earlier
      // one.
      const auto file = deep / ("f" + std::to_string(flags));
      UniqueFd fd(open_private(file, flags | O_CLOEXEC));
      ASSERT_TRUE(fd) << file;
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
}

// An existing file and directory keep their modes. Only what open_private or make_private_dirs
// creates is made private.
TEST(PrivateFiles, WhatExistsKeepsItsModeAndOpens) {
  TempDir dir;
  const auto file = dir.write("shared.txt", "old");
  ::chmod(file.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0755);
  UniqueFd fd(open_private(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_FALSE(make_private_dirs(dir.path()));
  EXPECT_EQ(mode_of(dir.path()), 0755u);

  // Exclusive creation still refuses an existing file.
  const int refused = open_private(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  // errno is copied straight after the call, before any gtest macro could change it.
  const int err = errno;
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(err, EEXIST);
  // A plain file in the way of a directory is an error, not a success.
  EXPECT_EQ(make_private_dirs(file), std::make_error_code(std::errc::file_exists));
  // One level below the file the error is not_a_directory, because the path cannot be walked
  // through a regular file.
  EXPECT_EQ(make_private_dirs(file / "sub"), std::make_error_code(std::errc::not_a_directory));
}

// Everything the daemon writes into a workspace, made under umask 000:
// nothing under .moxel is open to anyone but its user; the backlog at the
// root stays an ordinary file of the workspace.
TEST(PrivateFiles, TheDaemonsTreeIsOwnerOnly) {
  // Under umask 0, any mode other than 0600 or 0700 found below comes from the code itself, not
  // from the mask.
  UmaskGuard guard(0);
  TempDir dir;
  const WorkspacePaths paths{dir / "ws"};
  // A fixed id, so the expected session file names can be written out below.
  const SessionId id("2026-01-01-000000-bright-current");
  ASSERT_TRUE(bootstrap(paths));
  ASSERT_FALSE(make_private_dirs(paths.session_dir(id.text())));

  auto journal = JournalWriter::for_session(paths, id);
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->append(Entry{"01J0000000000000000000000A", "2026-01-02T03:04:05Z", kind::UserIntent{"hi"}}));
  ASSERT_TRUE(acquire(paths, id.text()));
  ASSERT_TRUE(write_access_token(paths, new_access_token()));
  permissions::PermissionStore grants(paths.daemon_dir() / "permissions.json");
  ASSERT_TRUE(grants.allow_always("file_create", "*"));

  snapshots::Snapshots snaps(paths.session_dir(id.text()) / "snapshots");
  ASSERT_TRUE(snaps.record_pre_modify("deep/er/file.txt", "before"));
  ASSERT_TRUE(snaps.record_pre_create("new.txt"));

  plans::PlanStore plan(paths.session_dir(id.text()) / "plan.md", plans::store_io::Access::Private);
  plans::Plan doc;
  doc.goal = "a goal";
  ASSERT_TRUE(plan.save(doc));
  ASSERT_TRUE(plan.replace_text("# Plan\n"));

  std::set<std::string> seen;
  // Every entry under .moxel is checked: directories must be 0700, and everything else 0600.
  for (const auto& e : std::filesystem::recursive_directory_iterator(paths.moxel_dir())) {
    const auto rel = std::filesystem::relative(e.path(), paths.root).string();
    seen.insert(rel);
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << rel;
  }
  EXPECT_EQ(mode_of(paths.moxel_dir()), 0700u);
  const std::string session = ".moxel/sessions/" + id.text();
  // The walk alone would pass on an empty tree, so these names must also have been seen.
  for (const std::string& name : std::vector<std::string>{".moxel/daemon/lock", ".moxel/daemon/token",
                                                          ".moxel/daemon/permissions.json",
                                                          session + "/journal.jsonl", session + "/plan.md"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }

  // backlog.md lives at the root, outside .moxel. Under umask 0 it comes out 0666, the mode an
  // ordinary create gives.
  backlog::BacklogStore shared(paths.root / "backlog.md");
  ASSERT_TRUE(shared.save(backlog::Backlog{}));
  EXPECT_EQ(mode_of(paths.root / "backlog.md"), 0666u);
  EXPECT_EQ(mode_of(paths.root), 0777u);  // the workspace itself is made the ordinary way
}

TEST(AccessToken, FreshSecretEachTime) {
  const auto a = new_access_token();
  const auto b = new_access_token();
  // 64 characters, all lower-case hexadecimal digits.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(AccessToken, FileRoundTrip) {
  TempDir dir;
  const WorkspacePaths paths{dir / "ws"};
  ASSERT_TRUE(bootstrap(paths));
  // read_access_token gives an expected holding an optional: present but empty when no token file
  // exists.
  auto none = read_access_token(paths);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(write_access_token(paths, "first"));
  ASSERT_TRUE(write_access_token(paths, "second"));
  // The second write replaces the first completely, and the file holds the token with no line
  // feed.
  EXPECT_EQ(testing::slurp(token_path(paths)), "second");
  EXPECT_EQ(read_access_token(paths)->value_or(""), "second");

  // Edited by hand: white space around it does not count.
  testing::put(token_path(paths), "  third\n");
  EXPECT_EQ(read_access_token(paths)->value_or(""), "third");
  // A file holding only white space counts as no token.
  testing::put(token_path(paths), "\n");
  EXPECT_FALSE(*read_access_token(paths));
}

// A restarted daemon keeps the workspace's token only from a file that no
// one but its user can have made or read; anything else is replaced.
TEST(AccessToken, KeptAcrossStartsOnlyFromThePrivateFileItWrote) {
  // 64 lower-case hex characters, the form new_access_token produces.
  const std::string stored = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const auto put_private = [](const std::filesystem::path& p, std::string_view text, mode_t mode = 0600) {
    testing::put(p, text);
    ::chmod(p.c_str(), mode);
  };
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path& token, const TempDir& dir)> plant;
    std::optional<std::string> why;  // part of the reason, none when kept or missing
    bool kept;
  } cases[] = {
      {"missing", [](auto&, auto&) {}, std::nullopt, false},
      {"as written", [&](auto& t, auto&) { put_private(t, stored); }, std::nullopt, true},
      {"readable by others", [&](auto& t, auto&) { put_private(t, stored, 0644); }, "its mode is 0644, not 0600",
       false},
      {"executable", [&](auto& t, auto&) { put_private(t, stored, 0700); }, "its mode is 0700", false},
      {"a link to a private token",
       [&](auto& t, auto& dir) {
         // The target is a private file holding a valid token. The link must still be replaced,
         // and the target left as it was.
         const auto target = dir.write("elsewhere", stored);
         ::chmod(target.c_str(), 0600);
         std::filesystem::create_symlink(target, t);
       },
       "it is a symbolic link", false},
      {"a dangling link", [](auto& t, auto& dir) { std::filesystem::create_symlink(dir / "nowhere", t); },
       "it is a symbolic link", false},
      {"a FIFO", [](auto& t, auto&) { ::mkfifo(t.c_str(), 0600); }, "it is not a regular file", false},
      {"something else", [&](auto& t, auto&) { put_private(t, "hunter2"); }, "it does not hold a token", false},
      {"with a line feed", [&](auto& t, auto&) { put_private(t, stored + "\n"); }, "it does not hold a token", false},
      {"upper case", [&](auto& t, auto&) { put_private(t, "AA" + stored.substr(2)); }, "it does not hold a token",
       false},
      {"empty", [&](auto& t, auto&) { put_private(t, ""); }, "it does not hold a token", false},
  };
  // Each case gets its own workspace. keep_access_token must return either the stored token or a
  // fresh 64-character one, together with a reason that contains why.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const WorkspacePaths paths{dir / "ws"};
    ASSERT_TRUE(bootstrap(paths));
    c.plant(token_path(paths), dir);
    auto kept = keep_access_token(paths);
    ASSERT_TRUE(kept) << kept.error().chain_text();
    if (c.kept) {
      EXPECT_EQ(kept->token, stored);
    } else {
      EXPECT_NE(kept->token, stored);
      EXPECT_EQ(kept->token.size(), 64u);
    }
    // replaced is set exactly when an existing file was rejected. A missing file gets a new token
    // without a reason.
    ASSERT_EQ(kept->replaced.has_value(), c.why.has_value()) << kept->replaced.value_or("");
    if (c.why) {
      EXPECT_NE(kept->replaced->find(*c.why), std::string::npos) << *kept->replaced;
    }
    // What is there afterwards is the token, in a private regular file.
    EXPECT_EQ(testing::slurp(token_path(paths)), kept->token);
    EXPECT_EQ(mode_of(token_path(paths)), 0600u);
    struct stat st {};
    ASSERT_EQ(::lstat(token_path(paths).c_str(), &st), 0);
    // S_ISREG on lstat's result shows that the link and FIFO cases were replaced by a regular
    // file, not written through.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.name == "a link to a private token") {
      EXPECT_EQ(testing::slurp(dir / "elsewhere"), stored);
    }
    // The next start keeps what this one wrote.
    auto again = keep_access_token(paths);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, kept->token);
    EXPECT_FALSE(again->replaced);
  }
}

TEST(AccessToken, NotKeptFromAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  const WorkspacePaths paths{dir / "ws"};
  ASSERT_TRUE(bootstrap(paths));
  const std::string stored(64, 'a');
  testing::put(token_path(paths), stored);
  ASSERT_EQ(::chmod(token_path(paths).c_str(), 0600), 0);
  // The mode is 0600 and the token is valid, so ownership is the only thing wrong with the file.
  ASSERT_EQ(::chown(token_path(paths).c_str(), 65534, 65534), 0);
  auto kept = keep_access_token(paths);
  ASSERT_TRUE(kept) << kept.error().chain_text();
  EXPECT_NE(kept->token, stored);
  EXPECT_EQ(kept->replaced.value_or(""), "it belongs to uid 65534, not to this user");
  struct stat st {};
  ASSERT_EQ(::stat(token_path(paths).c_str(), &st), 0);
  // After the replacement, the file belongs to the effective user.
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(AccessToken, ADirectoryInItsPlaceIsAnError) {
  TempDir dir;
  const WorkspacePaths paths{dir / "ws"};
  ASSERT_TRUE(bootstrap(paths));
  std::filesystem::create_directory(token_path(paths));
  auto kept = keep_access_token(paths);
  ASSERT_FALSE(kept);
  // A directory at the token path makes the step that moves the new token into place fail. The
  // error must mention rename.
  EXPECT_NE(kept.error().chain_text().find("rename"), std::string::npos) << kept.error().chain_text();
}

TEST(AccessToken, PlantedTemporaryLinkIsNotWrittenThrough) {
  TempDir dir;
  const WorkspacePaths paths{dir / "ws"};
  ASSERT_TRUE(bootstrap(paths));
  const auto victim = dir.write("victim.txt", "keep");
  // token.tmp. followed by the pid is the temporary name write_access_token uses. The link planted
  // there must be replaced, not followed.
  std::filesystem::create_symlink(victim, paths.daemon_dir() / ("token.tmp." + std::to_string(::getpid())));
  ASSERT_TRUE(write_access_token(paths, "secret"));
  EXPECT_EQ(testing::slurp(victim), "keep");
  EXPECT_EQ(testing::slurp(token_path(paths)), "secret");
}

TEST(AccessToken, Matching) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const struct {
    std::string given;
    std::string expected;
    bool matches;
  } cases[] = {
      {token, token, true},
      {token.substr(0, 63), token, false},
      {token + "0", token, false},
      {"f" + token.substr(1), token, false},
      {token.substr(0, 63) + "0", token, false},
      {"", token, false},
      {"", "", false},  // a daemon without a token admits nobody
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_token_matches(c.given, c.expected), c.matches) << c.given << " vs " << c.expected;
  }
}

}  // namespace
}  // namespace moxel::fs
