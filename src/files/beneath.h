#pragma once
// Opening workspace paths without leaving the workspace between the check
// and the use.
//
// The path rules (paths.h) judge a path by name: resolved through the links
// in it, it must lie under the root. A name can change after that check: a
// directory on the way may be swapped for a link that leads outside. So the
// operations use the resolved path only below a descriptor of the root, and
// follow no link at all on the way down: the resolved path holds none, and
// one that appears later fails the call (ELOOP or ENOTDIR) instead of
// leading elsewhere. Links inside the workspace keep working, because the
// resolution has already replaced them by their targets.
//
// Where the system has it (Linux 5.6 and later), one openat2 call with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does the walk; elsewhere, and where
// openat2 is refused, the path is walked a component at a time with openat
// and O_NOFOLLOW.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace moxel::files::beneath {

// `below` is a path relative to the directory `root_fd`, made of plain names
// only (no ".", "..", or empty components), as a canonical path under the
// root gives; "" names the root itself. Failures are errno values.

// Opens `below` with `flags` (O_CLOEXEC and O_NOFOLLOW are added).
std::expected<UniqueFd, int> open(int root_fd, std::string_view below, int flags, mode_t mode = 0);

// Opens the directory `below`, creating missing directories (mode 0777
// before the umask) one level at a time when `create` is set.
std::expected<UniqueFd, int> open_dir(int root_fd, std::string_view below, bool create);

// The directory part and the last name of a non-empty `below`.
struct Split {
  std::string_view dir;   // "" when the name lies in the root itself
  std::string_view name;
};
Split split_last(std::string_view below);

// For tests: walk component by component even where openat2 exists.
void force_portable_walk(bool on);

}  // namespace moxel::files::beneath
