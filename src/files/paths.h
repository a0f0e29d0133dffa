#pragma once
// Workspace path rules: where the agent's file operations may reach.
//
// Every requested path is resolved against the canonical workspace root
// (resolved afresh on each call) and must stay under it, compared component
// by component. The missing tail of a path is kept as plain names only: a
// "." or ".." in a part that does not exist stops the split, so the OS
// resolution fails rather than a textual "new/../x" sneaking past. The
// relative text of a path decides what may be written (an allow-list) and
// what may be read or listed (a block-list).
//
// A path checked by name may change before it is used. The file operations
// therefore `locate` a path (resolve it and open the root) and then reach it
// only below the root's descriptor, following no link (beneath.h).

#include <filesystem>
#include <string>
#include <string_view>

#include "files/error.h"
#include "util/fd.h"

namespace moxel::files::paths {

// Resolves `path` (relative to `root`, or absolute) to a canonical path under
// the canonical root. A result outside the root is PathNotAllowed carrying
// "<result> (escapes workspace root)"; a failed resolution is the general
// error "canonicalize <path>" over the system error.
FileResult<std::filesystem::path> canonicalize_within(const std::filesystem::path& root, std::string_view path);

// A resolved path pinned to the workspace it was checked against.
struct Located {
  std::filesystem::path canonical;  // as canonicalize_within gives it
  std::string root_path;            // the canonical root
  std::string below;                // `canonical` below the root; "" for the root
  UniqueFd root;                    // the canonical root, opened as a directory
};
// canonicalize_within, then opens the root ("open {}" on failure).
FileResult<Located> locate(const std::filesystem::path& root, std::string_view path);

// The path relative to the canonical root with "/" separators ("" for the
// root itself); the whole path, lossily decoded, when it is not under it.
std::string relative_display(const std::filesystem::path& root, const std::filesystem::path& path);
// Same, for a root already known to be canonical (no resolution).
std::string relative_to_canonical(std::string_view canonical_root, std::string_view path);

// True when `b` equals `a` or lies below it, comparing whole components.
bool is_within(std::string_view root, std::string_view path);

bool is_writable_path(std::string_view relative);
bool is_blocked_read(std::string_view relative);

// Whole-file replacement through an exclusively created temporary sibling
// ".moxel.<ULID>.tmp" and a rename. An existing target keeps its mode bits.
enum class Replace { Allow, Never };
struct WriteOutcome {
  bool already_exists = false;  // Replace::Never found the target in place
};
Result<WriteOutcome> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  Replace replace = Replace::Allow);
// The same for a located path: the parent directory is opened (and made,
// where missing) below the root without following links, and the temporary
// file and the rename stay inside it.
Result<WriteOutcome> write_atomic(const Located& target, std::string_view bytes, Replace replace = Replace::Allow);
// The same inside an open directory `dir_fd`, onto its entry `name`; `dir`
// names the directory in messages.
Result<WriteOutcome> write_atomic_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                     std::string_view bytes, Replace replace = Replace::Allow);

// Renames `from` to `to` unless `to` exists (atomically where the platform
// can). Returns the errno of the failure, EEXIST when the target exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for entries of open directories.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Creates the directory and its missing ancestors, mode 0777 before umask.
Result<void> create_dirs(const std::filesystem::path& dir);

}  // namespace moxel::files::paths
