/*
 * Closes owned descriptors: reset ignores the close result, while close reports its errno and
 * empties the object.
 */
#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace moxel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace moxel
