/*
 * Builds the workspace description from the file system. list_dir reads one directory with POSIX
 * calls, top_level and python_roots format what is found under the root, and render_env_block
 * joins them with the root path and the cached platform name. Unreadable directories and files add
 * nothing.
 */
#include "agent/env_block.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "files/paths.h"
#include "util/utf8.h"

namespace moxel::agent::env_block {

namespace {

constexpr std::size_t kTopLevelShown = 30;

struct DirEntry {
  std::string name;
  std::optional<bool> is_dir;  // the entry's own type; none when unreadable
};

// The entries of `dir` with UTF-8 names, "." and ".." left out; empty when
// the directory cannot be read.
std::vector<DirEntry> list_dir(const std::filesystem::path& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Names that are not valid UTF-8 are skipped, so the block stays valid text.
    if (name == "." || name == ".." || !utf8::is_valid(name)) continue;
    DirEntry entry{std::string(name), std::nullopt};
#ifdef DT_UNKNOWN
    // The type byte from readdir is used when the file system fills it in; otherwise lstat
    // decides. lstat does not follow links, so a link to a directory counts as not a directory,
    // and a failed lstat leaves the type unknown.
    if (e->d_type != DT_UNKNOWN) entry.is_dir = e->d_type == DT_DIR;
#endif
    if (!entry.is_dir) {
      struct stat st {};
      if (::lstat((dir / entry.name).c_str(), &st) == 0) entry.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

bool is_dir_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void top_level(std::string& out, const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (auto& e : list_dir(root)) {
    const std::string with_slash = e.name + "/";
    // An entry is hidden when the read block refuses either its bare name or its name with a
    // slash.
    if (files::paths::is_blocked_read(with_slash) || files::paths::is_blocked_read(e.name)) continue;
    // Entries of unknown type are listed as files without a slash; backlog.md is left out.
    if (e.is_dir.value_or(false)) {
      names.push_back(with_slash);
    } else if (e.name != "backlog.md") {
      names.push_back(std::move(e.name));
    }
  }
  if (names.empty()) {
    out += "    (empty)\n";
    return;
  }
  std::sort(names.begin(), names.end());
  // The sorted names are cut at 30; for example, 42 names give 30 lines and then "... (12 more)".
  const std::size_t shown = std::min(names.size(), kTopLevelShown);
  for (std::size_t i = 0; i < shown; ++i) {
    out += "    ";
    out += names[i];
    out += '\n';
  }
  if (names.size() > shown) fmt::format_to(std::back_inserter(out), "    ... ({} more)\n", names.size() - shown);
}

void python_roots(std::string& out, const std::filesystem::path& root) {
  const auto src = root / "src";
  // src itself may be a link, since stat follows it, but a package must be a real directory entry
  // by list_dir's lstat, and its __init__.py may be a link.
  if (!is_dir_following_links(src)) return;
  out += "\n  Python import roots (auto-added to sys.path):\n    src/\n";
  std::vector<std::string> packages;
  for (auto& e : list_dir(src)) {
    if (!e.is_dir.value_or(false)) continue;
    if (is_file_following_links(src / e.name / "__init__.py")) packages.push_back(std::move(e.name));
  }
  if (packages.empty()) return;
  std::sort(packages.begin(), packages.end());
  out += "  Importable packages under src/:\n";
  for (const auto& p : packages) {
    out += "    ";
    out += p;
    out += '\n';
  }
}

}  // namespace

std::string platform_name(std::string_view sysname) {
  if (sysname == "Darwin") return "macOS";
  return std::string(sysname);
}

std::string current_platform() {
  // Computed once per process; a failed uname gives "unknown" for the rest of the process.
  static const std::string name = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string("unknown");
    return platform_name(u.sysname);
  }();
  return name;
}

std::string render_env_block(const std::filesystem::path& root) {
  std::string out;
  out.reserve(512);
  out += "<env>\n  Workspace root: ";
  out += utf8::decode_lossy(root.native());
  out += "\n  Platform: ";
  out += current_platform();
  out += "\n\n  Top level:\n";
  top_level(out, root);
  python_roots(out, root);
  out += "</env>";
  return out;
}

}  // namespace moxel::agent::env_block
