#pragma once
// The workspace walk shared by glob and grep: depth first, each directory's
// entries in the order the platform lists them. It reads no ignore files,
// visits hidden names, lists symbolic links without following them, crosses
// mount points, has no depth limit, and skips whatever it cannot list or
// examine without a word.

#include <functional>
#include <string>
#include <string_view>

namespace moxel::files::walk {

enum class EntryKind { File, Dir, Symlink, Other };

struct Entry {
  std::string_view path;  // absolute, below the start
  EntryKind kind;         // the entry's own kind (links not followed)
  // The listed directory, open while `visit` runs, and the entry's name in
  // it (null-terminated), so that the entry opens with openat() without
  // its whole path being looked up again. For a start that is not a
  // directory: AT_FDCWD and the start's path.
  int dir_fd;
  std::string_view name;
};

// Calls `visit` for every entry below `start` (not for `start` itself);
// stops when it returns false. A `start` that is not a directory yields
// itself as its only entry. Returns false when stopped early.
bool walk(const std::string& start, const std::function<bool(const Entry&)>& visit);

}  // namespace moxel::files::walk
