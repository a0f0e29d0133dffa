#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "util/fd.h"

namespace moxel {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return read_whole_fd(fd.get());
}

std::expected<std::string, int> read_whole_fd(int fd) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int full_flush(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Some file systems do not support it; fall back to fsync.
    if (errno != EINTR && ::fsync(fd) == 0) return 0;
#else
    if (::fsync(fd) == 0) return 0;
#endif
    if (errno != EINTR) return errno;
  }
}

}  // namespace moxel
