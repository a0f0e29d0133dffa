/*
 * Tests GitRepo's ensure, commit_all and is_dirty against real repositories in temporary
 * directories, reading the results back through libgit2 directly. The fixture keeps each test away
 * from the machine's git configuration by pointing HOME and every libgit2 config search path at an
 * empty directory. It also brackets each test with libgit2 init and shutdown. ensure is called
 * before the other operations, and without a repository they fail with "open repo <path>".
 */
#include <git2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "git/repo.h"

namespace moxel::git {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::slurp;
using moxel::testing::TempDir;

// Every test sees an empty HOME, and libgit2 looks for no configuration
// outside the repository but there.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    git_libgit2_init();
    // The global, XDG, system and programdata levels all point at home_, so only a .gitconfig a
    // test writes there can supply an identity.
    for (auto level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM,
                       GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, home_.path().c_str());
    }
  }
  // Balances the init in SetUp, because libgit2 counts its init calls.
  void TearDown() override { git_libgit2_shutdown(); }

  // Reads only the workspace's .git/config file, with no other levels. Returns "<no config>" when
  // the file cannot be opened and "<unset>" when the key is absent.
  std::string local_config(const char* key) {
    git_config* cfg = nullptr;
    if (git_config_open_ondisk(&cfg, (ws_ / ".git/config").c_str()) != 0) return "<no config>";
    git_buf buf = GIT_BUF_INIT;
    std::string out = git_config_get_string_buf(&buf, cfg, key) == 0 ? buf.ptr : "<unset>";
    git_buf_dispose(&buf);
    git_config_free(cfg);
    return out;
  }
  // Author "name <email>" and parent count of HEAD's commit.
  std::pair<std::string, unsigned> head_commit() {
    git_repository* repo = nullptr;
    git_repository_open(&repo, ws_.c_str());
    git_object* obj = nullptr;
    git_revparse_single(&obj, repo, "HEAD");
    auto* c = reinterpret_cast<git_commit*>(obj);
    const git_signature* a = git_commit_author(c);
    std::pair<std::string, unsigned> out{std::string(a->name) + " <" + a->email + ">", git_commit_parentcount(c)};
    git_object_free(obj);
    git_repository_free(repo);
    return out;
  }
  // Fails the test unless commit_all returns Committed. Otherwise it returns an empty Committed,
  // so callers can keep checking.
  Committed commit(GitRepo& repo, const char* message) {
    auto r = repo.commit_all(message);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_text());
    EXPECT_TRUE(r && std::holds_alternative<Committed>(*r)) << message;
    return r && std::holds_alternative<Committed>(*r) ? std::get<Committed>(*r) : Committed{};
  }

  moxel::testing::ScopedEnv env_;
  TempDir home_;
  TempDir tmp_;
  // The workspace is a subdirectory that does not exist yet, so ensure has to create it.
  // NestedWorkspaceGetsItsOwnRepository also uses tmp_ itself as a parent repository.
  stdfs::path ws_ = tmp_ / "ws";
};

TEST_F(GitRepoTest, EnsureInitialisesMainWithLocalIdentityAndBaselineIgnore) {
  GitRepo repo(ws_);
  ASSERT_TRUE(repo.ensure());
  EXPECT_EQ(slurp(ws_ / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(local_config("user.name"), "moxel agent");
  EXPECT_EQ(local_config("user.email"), kAgentEmail);
  EXPECT_EQ(slurp(ws_ / ".gitignore"), ".moxel/\n.venv/\n.pixi/\n__pycache__/\n*.pyc\n");
  // kBaselineGitignore is exactly the written text: 8 + 7 + 7 + 13 + 6 bytes over its five lines
  // make 41.
  EXPECT_EQ(kBaselineGitignore.size(), 41u);
  // Idempotent.
  ASSERT_TRUE(repo.ensure());
}

TEST_F(GitRepoTest, EnsureKeepsWhatIsThere) {
  stdfs::create_directories(ws_);
  std::ofstream(ws_ / ".gitignore") << "custom\n";
  // A global identity in the isolated HOME. ensure must not copy it into local config, yet commits
  // must still be authored with it.
  std::ofstream(home_ / ".gitconfig") << "[user]\n\tname = Ada\n\temail = ada@example.org\n";
  GitRepo repo(ws_);
  ASSERT_TRUE(repo.ensure());
  EXPECT_EQ(slurp(ws_ / ".gitignore"), "custom\n");
  EXPECT_EQ(local_config("user.name"), "<unset>");
  EXPECT_EQ(local_config("user.email"), "<unset>");
  commit(repo, "first");
  EXPECT_EQ(head_commit().first, "Ada <ada@example.org>");
}

TEST_F(GitRepoTest, EnsureRefusesANonRepositoryDotGit) {
  stdfs::create_directories(ws_);
  // A plain file named .git is refused, and it is left in place with no .gitignore written, so
  // nothing changes before the failure.
  std::ofstream(ws_ / ".git") << "";
  auto r = GitRepo(ws_).ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open repo " + ws_.string());
  EXPECT_TRUE(stdfs::is_regular_file(ws_ / ".git"));
  EXPECT_FALSE(stdfs::exists(ws_ / ".gitignore"));
}

TEST_F(GitRepoTest, NestedWorkspaceGetsItsOwnRepository) {
  // A parent repository at tmp_ must not stop the workspace from getting its own .git directory.
  ASSERT_TRUE(GitRepo(tmp_.path()).ensure());
  ASSERT_TRUE(GitRepo(ws_).ensure());
  EXPECT_TRUE(stdfs::is_directory(ws_ / ".git"));
}

TEST_F(GitRepoTest, CommitsCleanAndRenames) {
  GitRepo repo(ws_);
  ASSERT_TRUE(repo.ensure());
  const Committed first = commit(repo, "chore: start");
  EXPECT_EQ(first.files, std::vector<std::string>{".gitignore"});
  EXPECT_EQ(first.sha.size(), 40u);
  // sha is the 40-character hex id, and short_sha is its first 7 characters.
  EXPECT_EQ(first.short_sha, first.sha.substr(0, 7));
  EXPECT_EQ(first.message, "chore: start");
  // The first commit has no parent and carries the local agent identity that ensure wrote.
  EXPECT_EQ(head_commit(), (std::pair<std::string, unsigned>{"moxel agent <" + std::string(kAgentEmail) + ">", 0}));

  auto again = repo.commit_all("nothing");
  ASSERT_TRUE(again);
  // Once HEAD exists and nothing has changed, the result is Clean rather than a new commit.
  EXPECT_TRUE(std::holds_alternative<Clean>(*again));

  stdfs::create_directories(ws_ / "src");
  std::ofstream(ws_ / "src/a.py") << "print(1)\n";
  EXPECT_EQ(commit(repo, "add a").files, std::vector<std::string>{"src/a.py"});
  // The second commit has the first as its one parent.
  EXPECT_EQ(head_commit().second, 1u);

  stdfs::rename(ws_ / "src/a.py", ws_ / "src/b.py");
  // A rename lists both the old path and the new path.
  EXPECT_EQ(commit(repo, "move a").files, (std::vector<std::string>{"src/a.py", "src/b.py"}));
}

TEST_F(GitRepoTest, FirstCommitOfAnEmptyTree) {
  GitRepo repo(ws_);
  ASSERT_TRUE(repo.ensure());
  // Removing the only file leaves an empty tree, yet a first commit is still made, with no files
  // and no parent.
  stdfs::remove(ws_ / ".gitignore");
  const Committed c = commit(repo, "empty");
  EXPECT_TRUE(c.files.empty());
  EXPECT_EQ(head_commit().second, 0u);
}

TEST_F(GitRepoTest, DirtyMeansUntrackedOrChangedButNotIgnored) {
  GitRepo repo(ws_);
  ASSERT_TRUE(repo.ensure());
  // Right after ensure, the new .gitignore is untracked, so the tree counts as dirty.
  EXPECT_TRUE(*repo.is_dirty());  // the new .gitignore
  commit(repo, "start");
  EXPECT_FALSE(*repo.is_dirty());
  stdfs::create_directories(ws_ / ".moxel/sessions");
  std::ofstream(ws_ / ".moxel/sessions/journal.jsonl") << "{}\n";
  std::ofstream(ws_ / "mod.pyc") << "x";
  // Files under .moxel/ and *.pyc files match the baseline ignores and do not count.
  EXPECT_FALSE(*repo.is_dirty());
  stdfs::create_directories(ws_ / "newdir/deeper");
  std::ofstream(ws_ / "newdir/deeper/f.txt") << "x";
  // A new file inside new nested directories makes the tree dirty.
  EXPECT_TRUE(*repo.is_dirty());
  commit(repo, "more");
  EXPECT_FALSE(*repo.is_dirty());
  // A changed tracked file also counts.
  std::ofstream(ws_ / "newdir/deeper/f.txt") << "changed";
  EXPECT_TRUE(*repo.is_dirty());
}

TEST_F(GitRepoTest, OperationsOutsideARepositoryFail) {
  stdfs::create_directories(ws_);
  auto c = GitRepo(ws_).commit_all("x");
  ASSERT_FALSE(c);
  // Neither call creates a repository, and both report the open failure with the workspace path.
  EXPECT_EQ(c.error().message(), "open repo " + ws_.string());
  auto d = GitRepo(ws_).is_dirty();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "open repo " + ws_.string());
}

}  // namespace
}  // namespace moxel::git
