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

#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel::files::paths {

namespace {

// Splits a path text into its components. Empty components and "." are
// dropped (they name nothing), ".." is kept; a leading "/" is reported apart.
std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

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
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return fail(os_error(fmt::format("canonicalize {}", p), errno));
  return std::string(buf);
}

}  // namespace

bool is_within(std::string_view root, std::string_view path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

FileResult<std::filesystem::path> canonicalize_within(const std::filesystem::path& root, std::string_view path) {
  // 1. The candidate: an absolute request as is, else joined to the root.
  std::string candidate = path.starts_with('/') ? std::string(path) : root.string() + "/" + std::string(path);
  // The system calls would see only the part before a NUL byte.
  if (candidate.find('\0') != std::string::npos) {
    return fail_general(Error("file name contained an unexpected NUL byte")
                            .context(fmt::format("canonicalize {}", utf8::decode_lossy(candidate))));
  }
  const bool absolute = candidate.starts_with('/');
  std::vector<std::string> parts = split_components(candidate);

  // 2. Move missing plain names into the tail; stop at "..", or when only
  // the file-system root (or nothing) is left.
  std::size_t existing = parts.size();
  struct stat st;
  while (::stat(join(absolute, parts, existing).c_str(), &st) != 0) {
    if (existing == 0 || parts[existing - 1] == "..") break;
    --existing;
  }

  // 3, 4. Resolve the existing part and the root through the OS.
  auto base = real_path(join(absolute, parts, existing));
  if (!base) return fail_general(std::move(base.error()));
  auto canon_root = real_path(root.string());
  if (!canon_root) return fail_general(std::move(canon_root.error()));

  // 5. Append the tail, which holds plain names only.
  std::string result = *base;
  for (std::size_t k = existing; k < parts.size(); ++k) {
    if (!result.ends_with('/')) result += '/';
    result += parts[k];
  }

  // 6. Judge by whole components, so /w/ws2 is not inside /w/ws.
  if (!is_within(*canon_root, result)) {
    return refuse(FileErrorKind::PathNotAllowed, result + " (escapes workspace root)");
  }
  return std::filesystem::path(result);
}

std::string relative_to_canonical(std::string_view canonical_root, std::string_view path) {
  if (is_within(canonical_root, path)) {
    std::string_view rest = path.substr(canonical_root.size());
    if (canonical_root != "/" && !rest.empty()) rest.remove_prefix(1);  // the separator
    std::string text = utf8::decode_lossy(rest);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  }
  return utf8::decode_lossy(path);
}

std::string relative_display(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto canon = real_path(root.string());
  return relative_to_canonical(canon ? *canon : root.string(), path.string());
}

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
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(fmt::format("create {}", dir.string()), ec.value()));
  return {};
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#elif defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // Without a no-replace rename: a hard link fails on an existing target,
  // then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Result<WriteOutcome> write_atomic(const std::filesystem::path& target, std::string_view bytes, Replace replace) {
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty() || target == target.root_path()) return fail("target has no parent dir");
  if (auto made = create_dirs(parent); !made) return fail(std::move(made.error()));

  const std::filesystem::path tmp = parent / (".moxel." + ulid::generate() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return fail(os_error(fmt::format("write {}", tmp.string()), errno));

  auto give_up = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(os_error(fmt::format("write {}", tmp.string()), err));
  };
  // A replaced file keeps its permissions (an executable stays executable).
  struct stat st;
  if (replace == Replace::Allow && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return give_up(errno);
  }
  if (const int err = write_all(fd.get(), bytes)) return give_up(err);
  if (const int err = fd.close()) return give_up(err);

  int err = 0;
  if (replace == Replace::Never) {
    err = rename_no_replace(tmp, target);
    if (err == EEXIST) {
      ::unlink(tmp.c_str());
      return WriteOutcome{.already_exists = true};
    }
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error(fmt::format("rename {} -> {}", tmp.string(), target.string()), err));
  }
  return WriteOutcome{};
}

}  // namespace moxel::files::paths
