#pragma once
// An advisory exclusive lock (flock) on a directory, held while the object
// lives, so that cooperating writers of the files in one directory take
// turns. Best effort: where the directory cannot be opened or locked the
// holder goes on unlocked, and whatever else guards its writes still holds.

#include <filesystem>

#include "util/fd.h"

namespace moxel {

class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir);

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace moxel
