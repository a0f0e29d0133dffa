#include "files/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#define MOXEL_HAVE_OPENAT2 1
#endif

namespace moxel::files::beneath {

namespace {

std::atomic<bool> g_force_walk{false};

#ifdef MOXEL_HAVE_OPENAT2
// Cleared once the kernel (or a sandbox) turns openat2 down.
std::atomic<bool> g_openat2_works{true};

// An fd, or -1 with errno; ENOSYS when openat2 is not to be used.
int open_beneath(int root_fd, const char* below, int flags, mode_t mode) {
  if (g_force_walk.load(std::memory_order_relaxed) || !g_openat2_works.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, root_fd, below, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the lookup; worth a few more tries.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    // Older kernels do not know it; some sandboxes refuse it outright.
    if (errno == ENOSYS || errno == EPERM) {
      g_openat2_works = false;
      errno = ENOSYS;
    }
    return -1;
  }
}
#else
int open_beneath(int, const char*, int, mode_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// The next component of `rest`, removed from it; EINVAL for anything but a
// plain name.
int next_name(std::string_view& rest, std::string& name) {
  const auto slash = rest.find('/');
  name.assign(rest.substr(0, slash));
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return EINVAL;
  return 0;
}

// Walks the directories of `below` from `root_fd`, one openat with
// O_NOFOLLOW at a time, creating missing ones when asked.
std::expected<UniqueFd, int> walk_dirs(int root_fd, std::string_view below, bool create) {
  UniqueFd dir(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  std::string name;
  while (!below.empty()) {
    if (const int err = next_name(below, name)) return std::unexpected(err);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), name.c_str(), kFlags));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next.reset(::openat(dir.get(), name.c_str(), kFlags));
    }
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Split split_last(std::string_view below) {
  const auto slash = below.rfind('/');
  if (slash == std::string_view::npos) return {{}, below};
  return {below.substr(0, slash), below.substr(slash + 1)};
}

std::expected<UniqueFd, int> open(int root_fd, std::string_view below, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  const std::string path = below.empty() ? std::string(".") : std::string(below);
  if (const int fd = open_beneath(root_fd, path.c_str(), flags, mode); fd >= 0) return UniqueFd(fd);
  if (errno != ENOSYS) return std::unexpected(errno);

  if (below.empty()) {
    UniqueFd fd(::openat(root_fd, ".", flags & ~O_NOFOLLOW, mode));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
  const auto [dir_part, name] = split_last(below);
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto dir = walk_dirs(root_fd, dir_part, false);
  if (!dir) return std::unexpected(dir.error());
  UniqueFd fd(::openat(dir->get(), std::string(name).c_str(), flags, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> open_dir(int root_fd, std::string_view below, bool create) {
  auto fd = open(root_fd, below, O_RDONLY | O_DIRECTORY);
  if (fd || !create || fd.error() != ENOENT) return fd;
  return walk_dirs(root_fd, below, true);
}

void force_portable_walk(bool on) { g_force_walk = on; }

}  // namespace moxel::files::beneath
