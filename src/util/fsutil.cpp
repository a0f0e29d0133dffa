#include "util/fsutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace moxel::fsutil {

std::error_code full_flush(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    // Some file systems do not support it; fall back to fsync.
    if (errno != EINTR && ::fsync(fd) == 0) return {};
#else
    if (::fsync(fd) == 0) return {};
#endif
    if (errno != EINTR) return {errno, std::generic_category()};
  }
}

}  // namespace moxel::fsutil
