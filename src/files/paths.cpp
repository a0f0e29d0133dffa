/*
 * Turns requested paths into canonical absolute paths that must lie within the canonical workspace
 * root. The existing prefix is resolved through realpath and any missing tail of plain names is
 * appended. locate adds an open descriptor for the root and the path below it, which the
 * descriptor-relative writers use. Fixed lists decide which root-relative paths may be written and
 * which may not be read. Atomic writes put the bytes in a temporary file in the target directory
 * and then rename it onto, or beside, the target.
 */
#include "files/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "files/beneath.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel::files::paths {

namespace {

// Splits a path text into its components. Empty components are dropped
// (they name nothing); "." and ".." are kept, so that neither can be read
// textually in a missing stretch; a leading "/" is reported apart.
std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // For example "/w//src/./a" yields {"w", "src", ".", "a"}. The leading "/" becomes an empty
  // first part and is dropped.
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty()) out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Rebuilds a path from the first `count` parts. Absolute {"w","src"} gives "/w/src" with count 2
// and "/" with count 0. An empty relative result becomes "." so stat and realpath still get a
// path.
std::string join(bool absolute, const std::vector<std::string>& parts, std::size_t count) {
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> real_path(const std::string& p) {
  // realpath with a caller buffer needs PATH_MAX bytes.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(os_error(fmt::format("canonicalize {}", p), errno));
  return std::string(buf);
}

}  // namespace

// Both arguments are compared as text, so they must already be canonical.
bool is_within(std::string_view root, std::string_view path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  // For root "/w/ws" and "/w/wsx/a" the prefix matches but the next byte is "x", so the answer is
  // false. The root itself counts as within.
  return path.size() == root.size() || path[root.size()] == '/';
}

namespace {

// Both members are realpath results, and `path` is within `root`.
struct Canonical {
  std::string root;
  std::string path;
};

FileResult<Canonical> canonicalize(const std::filesystem::path& root, std::string_view path) {
  // 1. The candidate: an absolute request as is, else joined to the root.
  std::string candidate = path.starts_with('/') ? std::string(path) : root.string() + "/" + std::string(path);
  // The system calls would see only the part before a NUL byte.
  if (candidate.find('\0') != std::string::npos) {
    return fail_general(Error("file name contained an unexpected NUL byte")
                            .context(fmt::format("canonicalize {}", utf8::decode_lossy(candidate))));
  }
  // The candidate is relative only when the root itself is relative and the request is too.
  const bool absolute = candidate.starts_with('/');
  std::vector<std::string> parts = split_components(candidate);

  // 2. Move missing plain names into the tail; stop at "." or "..", or when
  // only the file-system root (or nothing) is left.
  std::size_t existing = parts.size();
  struct stat st;
  // For root /w and request "src/new/a.py" with only /w/src present, stat fails for the 4- and
  // 3-part prefixes and succeeds at 2, leaving the tail {"new","a.py"}. A "." or ".." that fails
  // stops the loop, so realpath then fails on it instead of it being appended textually.
  while (::stat(join(absolute, parts, existing).c_str(), &st) != 0) {
    if (existing == 0 || parts[existing - 1] == ".." || parts[existing - 1] == ".") break;
    --existing;
  }

  // 3, 4. Resolve the existing part and the root through the OS.
  auto base = real_path(join(absolute, parts, existing));
  if (!base) return fail_general(std::move(base.error()));
  // The root is resolved too, so both sides of is_within are in the same canonical form.
  auto canon_root = real_path(root.string());
  if (!canon_root) return fail_general(std::move(canon_root.error()));

  // 5. Append the tail, which holds plain names only.
  std::string result = *base;
  for (std::size_t k = existing; k < parts.size(); ++k) {
    // The base is "/" when nothing but the file-system root existed, and it already ends in a
    // separator.
    if (!result.ends_with('/')) result += '/';
    result += parts[k];
  }

  // 6. Judge by whole components, so /w/ws2 is not inside /w/ws.
  if (!is_within(*canon_root, result)) {
    return refuse(FileErrorKind::PathNotAllowed, result + " (escapes workspace root)");
  }
  return Canonical{std::move(*canon_root), std::move(result)};
}

}  // namespace

FileResult<std::filesystem::path> canonicalize_within(const std::filesystem::path& root, std::string_view path) {
  auto c = canonicalize(root, path);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::filesystem::path(std::move(c->path));
}

FileResult<Located> locate(const std::filesystem::path& root, std::string_view path) {
  auto c = canonicalize(root, path);
  if (!c) return std::unexpected(std::move(c.error()));
  Located out;
  // O_NOFOLLOW refuses a root that is itself a symbolic link. The descriptor anchors the later
  // beneath lookups.
  out.root.reset(::open(c->root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.root) return fail_general(os_error(fmt::format("open {}", c->root), errno));
  // Root "/w" and path "/w/src/a.py" give "src/a.py". A path equal to the root gives an empty
  // `below`.
  std::string_view below = std::string_view(c->path).substr(c->root.size());
  if (!below.empty() && below.front() == '/') below.remove_prefix(1);
  out.below = std::string(below);
  out.canonical = std::move(c->path);
  out.root_path = std::move(c->root);
  return out;
}

std::string relative_to_canonical(std::string_view canonical_root, std::string_view path) {
  if (is_within(canonical_root, path)) {
    std::string_view rest = path.substr(canonical_root.size());
    // With root "/" the rest already starts past the separator. For root "/w", "/w/src/a.py"
    // leaves "/src/a.py", then "src/a.py", and the root itself gives an empty string.
    if (canonical_root != "/" && !rest.empty()) rest.remove_prefix(1);  // the separator
    std::string text = utf8::decode_lossy(rest);
    // Backslashes are shown as forward slashes in the returned text.
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  }
  // A path outside the root is shown whole.
  return utf8::decode_lossy(path);
}

std::string relative_display(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto canon = real_path(root.string());
  // If the root cannot be resolved it is used as given, so the prefix may not be stripped.
  return relative_to_canonical(canon ? *canon : root.string(), path.string());
}

// Exact names or leading directories of a root-relative path: "src/a.py" is writable, while "src",
// "data/x" and "a/src/b" are not.
bool is_writable_path(std::string_view relative) {
  static constexpr std::array<std::string_view, 3> kNames{".gitignore", "data/README.md", "pyproject.toml"};
  static constexpr std::array<std::string_view, 3> kPrefixes{"src/", "tests/", "experiments/"};
  for (auto n : kNames) {
    if (relative == n) return true;
  }
  for (auto p : kPrefixes) {
    if (relative.starts_with(p)) return true;
  }
  return false;
}

// Matches only at the start, so "pkg/.git/config" is not blocked here.
bool is_blocked_read(std::string_view relative) {
  static constexpr std::array<std::string_view, 12> kPrefixes{
      ".git/",        ".moxel/",         ".venv/",      ".tox/",       "dist/",       "build/",
      "target/",      "node_modules/",   "__pycache__/", ".pytest_cache/", ".mypy_cache/", ".ruff_cache/"};
  for (auto p : kPrefixes) {
    if (relative.starts_with(p)) return true;
  }
  return false;
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // An already existing directory is not an error for create_directories.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(fmt::format("create {}", dir.string()), ec.value()));
  return {};
}

// Returns 0 or an errno. EEXIST for an existing target passes straight through from each platform
// call. The link fallback runs when the no-replace flag is unsupported, and always on other
// platforms.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
  if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#elif defined(__linux__)
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // Without a no-replace rename: a hard link fails on an existing target,
  // then the old name goes.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // AT_FDCWD makes relative paths resolve from the current directory.
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<WriteOutcome> write_atomic_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                     std::string_view bytes, Replace replace) {
  // A unique temporary name in the target's own directory keeps the final rename inside one
  // directory.
  const std::string tmp = ".moxel." + ulid::generate() + ".tmp";
  const auto shown_tmp = (dir / tmp).string();
  // O_EXCL fails on a colliding name instead of reusing a file. 0666 is then narrowed by the
  // umask.
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(os_error(fmt::format("write {}", shown_tmp), errno));

  // The descriptor is closed before the temporary file is removed, and the error names the
  // temporary path.
  auto give_up = [&](int err) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(os_error(fmt::format("write {}", shown_tmp), err));
  };
  // A replaced file keeps its permissions (an executable stays executable).
  struct stat st;
  // Only an existing regular file, examined without following links, lends its mode. A new file
  // keeps the umask-derived one.
  if (replace == Replace::Allow && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return give_up(errno);
  }
  if (const int err = write_all(fd.get(), bytes)) return give_up(err);
  // A failure reported only at close also abandons the write, so such bytes are never renamed into
  // place.
  if (const int err = fd.close()) return give_up(err);

  int err = 0;
  // With Replace::Never an existing target is an outcome with already_exists set, not an error,
  // and the temporary file is removed.
  if (replace == Replace::Never) {
    err = rename_no_replace_at(dir_fd, tmp.c_str(), dir_fd, name.c_str());
    if (err == EEXIST) {
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return WriteOutcome{.already_exists = true};
    }
  } else if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(os_error(fmt::format("rename {} -> {}", shown_tmp, (dir / name).string()), err));
  }
  return WriteOutcome{};
}

Result<WriteOutcome> write_atomic(const std::filesystem::path& target, std::string_view bytes, Replace replace) {
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "a.py" has an empty parent, and "/" is its own root path.
  if (parent.empty() || target == target.root_path()) return fail("target has no parent dir");
  if (auto made = create_dirs(parent); !made) return fail(std::move(made.error()));
  // The parent is created first so this open finds it.
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error(fmt::format("create {}", parent.string()), errno));
  return write_atomic_at(dir.get(), parent, target.filename().string(), bytes, replace);
}

Result<WriteOutcome> write_atomic(const Located& target, std::string_view bytes, Replace replace) {
  // An empty `below` means the target is the workspace root itself.
  if (target.below.empty()) return fail("target has no parent dir");
  const auto [dir_part, name] = beneath::split_last(target.below);
  const auto parent = target.canonical.parent_path();
  // The directory is opened below the root descriptor, and the temporary file and rename are made
  // inside it.
  auto dir = beneath::open_dir(target.root.get(), dir_part, true);
  if (!dir) return fail(os_error(fmt::format("create {}", parent.string()), dir.error()));
  return write_atomic_at(dir->get(), parent, std::string(name), bytes, replace);
}

}  // namespace moxel::files::paths
