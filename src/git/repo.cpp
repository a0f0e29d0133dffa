/*
 * Implements GitRepo with libgit2. Each operation opens the repository at the root and works
 * through handles owned by unique_ptr wrappers, which free them on every return path; libgit2
 * failures become Errors carrying libgit2's last message. ensure prepares a workspace: the
 * repository, an identity and an ignore file. commit_all then stages and commits everything and
 * reports the changed paths, while is_dirty tells whether such a commit would have anything to
 * take. libgit2 is initialised once per process on first use.
 */
#include "git/repo.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::git {

namespace {

constexpr std::string_view kTarget = "moxel::git";

// Called before libgit2 is used; the library is initialised once and not shut down here.
void init_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// libgit2's last error under our context.
Error last_git_error(std::string context) {
  // libgit2 keeps its last error per thread, so this must run on the failing call's thread before
  // another libgit2 call replaces it.
  const ::git_error* e = git_error_last();
  return Error(e != nullptr && e->message != nullptr ? e->message : "unknown libgit2 error").context(std::move(context));
}

// Binds a libgit2 free function into a unique_ptr deleter, so each handle type below is released
// by its own function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Repo = Owned<git_repository, git_repository_free>;
using Config = Owned<git_config, git_config_free>;
using Index = Owned<git_index, git_index_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Object = Owned<git_object, git_object_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Diff = Owned<git_diff, git_diff_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;

// A libgit2 buffer disposed on scope exit.
struct Buf {
  git_buf b = GIT_BUF_INIT;
  ~Buf() { git_buf_dispose(&b); }
};

Result<Repo> open_repo(const std::filesystem::path& root) {
  init_libgit2();
  git_repository* raw = nullptr;
  // NO_SEARCH opens only the root itself; a repository in a parent directory is not picked up.
  if (git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return fail(last_git_error(fmt::format("open repo {}", root.string())));
  }
  return Repo(raw);
}

// A configured text value, or nothing when missing or not text.
bool config_has(git_config* cfg, const char* key) {
  // True only when the key resolves to a string at some level; the value read is discarded.
  Buf buf;
  return git_config_get_string_buf(&buf.b, cfg, key) == 0;
}

Result<Signature> agent_signature(git_repository* repo) {
  git_signature* raw = nullptr;
  // No identity configured anywhere: the agent's name and address are used.
  if (git_signature_default(&raw, repo) != 0) {
    if (git_signature_now(&raw, std::string(kAgentName).c_str(), std::string(kAgentEmail).c_str()) != 0) {
      return fail(last_git_error("build signature"));
    }
    return Signature(raw);
  }
  Signature def(raw);
  std::string name = def->name != nullptr ? def->name : "";
  std::string email = def->email != nullptr ? def->email : "";
  // A configured name or address that is not valid UTF-8 is replaced by the agent's, each on its
  // own, and the signature is rebuilt with the current time.
  if (!utf8::is_valid(name)) name = kAgentName;
  if (!utf8::is_valid(email)) email = kAgentEmail;
  // raw is reused for the new signature, while def still owns the default one and frees it on
  // return.
  if (git_signature_now(&raw, name.c_str(), email.c_str()) != 0) return fail(last_git_error("build signature"));
  return Signature(raw);
}

int collect_delta_path(const git_diff_delta* delta, float, void* payload) {
  auto& files = *static_cast<std::vector<std::string>*>(payload);
  // The new path is preferred; a deleted file has only the old one. Returning 0 lets the walk go
  // on.
  const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
  if (path == nullptr) return 0;
  std::string text = utf8::decode_lossy(path);
  // Duplicates are skipped by a linear scan, so each path is listed once.
  for (const auto& f : files) {
    if (f == text) return 0;
  }
  files.push_back(std::move(text));
  return 0;
}

}  // namespace

Result<void> GitRepo::ensure() const {
  init_libgit2();
  Repo repo;
  struct stat st;
  // Any entry named .git, file or directory, counts as an existing repository; opening it can
  // still fail.
  if (::stat((root_ / ".git").c_str(), &st) == 0) {
    auto opened = open_repo(root_);
    if (!opened) return fail(std::move(opened.error()));
    repo = std::move(*opened);
  } else {
    log::event(log::Level::Info, kTarget, "git init (no .git/ found)", {{"root", root_.string()}});
    git_repository_init_options opts;
    git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
    // MKDIR and MKPATH create the root and any missing parents; mode 0 takes the default
    // permissions.
    opts.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    opts.mode = 0;
    opts.initial_head = "main";
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, root_.c_str(), &opts) != 0) {
      return fail(last_git_error(fmt::format("init repo {}", root_.string())));
    }
    repo.reset(raw);
  }

  git_config* raw_cfg = nullptr;
  if (git_repository_config(&raw_cfg, repo.get()) != 0) return fail(last_git_error("read config"));
  Config cfg(raw_cfg);
  // The repository's config merges all levels, so an identity set globally or system-wide is found
  // here.
  const bool has_name = config_has(cfg.get(), "user.name");
  const bool has_email = config_has(cfg.get(), "user.email");
  if (!has_name || !has_email) {
    // Only when no level configures an identity: a user's global one wins.
    git_config* raw_local = nullptr;
    if (git_config_open_level(&raw_local, cfg.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) {
      return fail(last_git_error("open local config"));
    }
    Config local(raw_local);
    // Only the missing key is written, at the repository's local level; a key already configured
    // is left as is.
    if (!has_name && git_config_set_string(local.get(), "user.name", std::string(kAgentName).c_str()) != 0) {
      return fail(last_git_error("set local user.name"));
    }
    if (!has_email && git_config_set_string(local.get(), "user.email", std::string(kAgentEmail).c_str()) != 0) {
      return fail(last_git_error("set local user.email"));
    }
  }

  const std::filesystem::path ignore = root_ / ".gitignore";
  // When stat fails for any reason, creation is tried; an existing file is never overwritten.
  if (::stat(ignore.c_str(), &st) != 0) {
    // Exclusive: a .gitignore that appears meanwhile is left alone.
    UniqueFd fd(::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // EEXIST means the file appeared between the stat and the open; that is not an error, and
    // nothing is written.
    if (!fd && errno != EEXIST) return fail(os_error(fmt::format("write {}", ignore.string()), errno));
    if (fd) {
      // write_all gives an errno, zero on success.
      if (const int err = write_all(fd.get(), kBaselineGitignore)) {
        return fail(os_error(fmt::format("write {}", ignore.string()), err));
      }
      log::event(log::Level::Info, kTarget, "wrote baseline .gitignore", {{"path", ignore.string()}});
    }
  }
  return {};
}

Result<GitCommitOutcome> GitRepo::commit_all(std::string_view message) const {
  auto opened = open_repo(root_);
  if (!opened) return fail(std::move(opened.error()));
  git_repository* repo = opened->get();

  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) return fail(last_git_error("read index"));
  Index index(raw_index);
  // The pathspec "*" covers every path; together with update_all below this stages like git add
  // -A.
  char star[] = "*";
  char* patterns[] = {star};
  const git_strarray pathspec{patterns, 1};
  // The default flags stage new and modified files and skip ignored ones.
  if (git_index_add_all(index.get(), &pathspec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) != 0) {
    return fail(last_git_error("git add -A"));
  }
  // update_all drops from the index the files deleted from the work tree.
  if (git_index_update_all(index.get(), &pathspec, nullptr, nullptr) != 0) return fail(last_git_error("index update-all"));
  // The index is written to disk before the comparison below, so it is saved even when the result
  // is Clean.
  if (git_index_write(index.get()) != 0) return fail(last_git_error("write index"));
  git_oid tree_id;
  if (git_index_write_tree(&tree_id, index.get()) != 0) return fail(last_git_error("write tree"));

  {
    git_reference* raw_head = nullptr;
    const int rc = git_repository_head(&raw_head, repo);
    if (rc == 0) {
      Reference head(raw_head);
      git_object* raw_tree = nullptr;
      if (git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE) != 0) return fail(last_git_error("head tree"));
      Object head_tree(raw_tree);
      // Equal tree ids mean nothing changed since HEAD, so no commit is made.
      if (git_oid_equal(git_object_id(head_tree.get()), &tree_id)) return Clean{};
    } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
      return fail(last_git_error("read HEAD"));
    }
  }

  git_tree* raw_tree = nullptr;
  if (git_tree_lookup(&raw_tree, repo, &tree_id) != 0) return fail(last_git_error("find tree"));
  Tree tree(raw_tree);
  auto sig = agent_signature(repo);
  if (!sig) return fail(std::move(sig.error()));

  Commit parent;
  {
    git_reference* raw_head = nullptr;
    // HEAD is read again for the parent; if it cannot be peeled to a commit there is no parent,
    // and the new commit is a root commit.
    if (git_repository_head(&raw_head, repo) == 0) {
      Reference head(raw_head);
      git_object* raw_commit = nullptr;
      if (git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT) == 0) {
        // The peeled object is a commit, so the handle is held as a git_commit and freed by
        // git_commit_free.
        parent.reset(reinterpret_cast<git_commit*>(raw_commit));
      }
    }
  }

  const std::string msg(message);
  const git_commit* parents[] = {parent.get()};
  git_oid commit_id;
  // Passing "HEAD" moves the current branch to the new commit; author and committer are the same
  // signature. The count parent ? 1 : 0 keeps the null entry from being read for a root commit.
  if (git_commit_create(&commit_id, repo, "HEAD", sig->get(), sig->get(), nullptr, msg.c_str(), tree.get(),
                        parent ? 1 : 0, parents) != 0) {
    return fail(last_git_error("git commit"));
  }

  Tree parent_tree;
  if (parent) {
    git_tree* raw_parent_tree = nullptr;
    if (git_commit_tree(&raw_parent_tree, parent.get()) != 0) return fail(last_git_error("parent tree"));
    parent_tree.reset(raw_parent_tree);
  }
  git_diff* raw_diff = nullptr;
  // With no parent the old tree is null, which libgit2 diffs as an empty tree, so every file of a
  // first commit is listed.
  if (git_diff_tree_to_tree(&raw_diff, repo, parent_tree.get(), tree.get(), nullptr) != 0) {
    return fail(last_git_error("diff trees"));
  }
  Diff diff(raw_diff);
  Committed done;
  if (git_diff_foreach(diff.get(), collect_delta_path, nullptr, nullptr, nullptr, &done.files) != 0) {
    return fail(last_git_error("walk diff"));
  }
  // Room for the hex id and its terminating NUL; the short id is the first 7 hex digits.
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit_id);
  done.sha = hex;
  done.short_sha = done.sha.substr(0, 7);
  done.message = msg;
  return done;
}

Result<bool> GitRepo::is_dirty() const {
  auto opened = open_repo(root_);
  if (!opened) return fail(std::move(opened.error()));
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Files inside untracked directories are listed one by one; ignored files are left out because
  // they are not asked for.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, opened->get(), &opts) != 0) return fail(last_git_error("git status"));
  StatusList list(raw);
  // Any entry, whether staged, unstaged or untracked, counts as dirty.
  return git_status_list_entrycount(list.get()) > 0;
}

}  // namespace moxel::git
