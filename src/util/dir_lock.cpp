/*
 * Opens the directory and blocks for an exclusive flock, retrying only on EINTR; a failed open
 * leaves it unlocked.
 */
#include "util/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace moxel {

DirLock::DirLock(const std::filesystem::path& dir) {
  fd_.reset(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!fd_) return;
  while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace moxel
