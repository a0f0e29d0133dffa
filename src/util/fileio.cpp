#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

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

std::error_code make_private_dirs(const std::filesystem::path& dir) {
  // The missing tail of the path, made from the top down.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // Something else in the place of the directory itself.
      if (p == dir && !S_ISDIR(st.st_mode)) return {EEXIST, std::generic_category()};
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) == 0) {
      // The umask may have taken owner bits away; it never adds any, so a
      // failure here leaves the directory no less private.
      ::chmod(it->c_str(), kPrivateDirMode);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return {err, std::generic_category()};
  }
  return {};
}

int open_private(const std::filesystem::path& path, int flags) {
  if ((flags & O_CREAT) == 0) return ::open(path.c_str(), flags);
  if ((flags & O_EXCL) == 0) {
    // Mostly the file is there already: one call then. A file made by
    // someone else between the two calls is opened on the next round; a
    // link that leads nowhere stays "missing" yet "there", and is at last
    // opened the plain way, creating what it points at.
    for (int round = 0; round < 3; ++round) {
      const int fd = ::open(path.c_str(), flags & ~O_CREAT);
      if (fd >= 0 || errno != ENOENT) return fd;
      const int made = open_private(path, flags | O_EXCL);
      if (made >= 0 || errno != EEXIST) return made;
    }
    return ::open(path.c_str(), flags, kPrivateFileMode);
  }
  const int fd = ::open(path.c_str(), flags, kPrivateFileMode);
  // The umask may have taken owner bits away; it never adds any, so a
  // failure here leaves the file no less private.
  if (fd >= 0) ::fchmod(fd, kPrivateFileMode);
  return fd;
}

}  // namespace moxel
