/*
 * Error-code forms of the full flush and the write-all loop: each retries on EINTR and reports any
 * other failure as a generic-category error.
 */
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

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A write that takes no bytes would loop for ever, so it ends as an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace moxel::fsutil
