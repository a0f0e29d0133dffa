#include "fs/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "util/dir_lock.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/time.h"
#include "util/utf8.h"

namespace moxel::fs {

namespace {

// Clears the path a socket is to be bound at: anything there but a
// directory would fail the bind. A link goes without what it points at.
void clear_socket_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

// Deletes a symbolic link at `path` whose target is missing: read as no
// lock, yet it would stand in the way of the exclusive link.
void remove_dangling_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ::unlink(path.c_str());
  }
}

std::filesystem::path temp_path(const WorkspacePaths& paths, std::uint32_t pid) {
  return paths.daemon_dir() / ("lock.tmp." + std::to_string(pid));
}

Result<std::filesystem::path> write_temp(const LockFile& record, const WorkspacePaths& paths) {
  const auto dir = paths.daemon_dir();
  if (auto ec = make_private_dirs(dir)) return fail(os_error(fmt::format("create {}", dir.string()), ec));
  auto bytes = record.serialize();
  if (!bytes) return fail(bytes.error());
  const auto tmp = temp_path(paths, record.pid);
  // Whatever is under the temporary name (a leftover, or a link planted to
  // steer the record into another file) is removed, never opened.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error(fmt::format("write {}", tmp.string()), errno));
  UniqueFd fd(open_private(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(fmt::format("write {}", tmp.string()), errno));
  if (const int err = write_all(fd.get(), *bytes)) return fail(os_error(fmt::format("write {}", tmp.string()), err));
  return tmp;
}

}  // namespace

Result<std::string> LockFile::serialize() const {
  if (!utf8::is_valid(sock.native())) {
    return fail(Error("path contains invalid UTF-8 characters").context("serialize lock"));
  }
  return codec::encode_pretty(*this);
}

Result<std::optional<LockFile>> LockFile::read(const WorkspacePaths& paths) {
  const auto path = LockFile::path(paths);
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<LockFile>();
    return fail(os_error(fmt::format("read {}", path.string()), bytes.error()));
  }
  auto record = codec::decode_text<LockFile>(*bytes);
  if (!record) return fail(Error(record.error().text()).context(fmt::format("parse {}", path.string())));
  return std::optional<LockFile>(std::move(*record));
}

Result<void> LockFile::write(const WorkspacePaths& paths) const {
  auto tmp = write_temp(*this, paths);
  if (!tmp) return fail(tmp.error());
  const auto path = LockFile::path(paths);
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    return fail(os_error(fmt::format("rename {} -> {}", tmp->string(), path.string()), errno));
  }
  return {};
}

Result<void> LockFile::remove(const WorkspacePaths& paths) {
  const auto path = LockFile::path(paths);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(fmt::format("remove {}", path.string()), errno));
  }
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM: the process exists but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Result<std::filesystem::path> acquire(const WorkspacePaths& paths, std::string_view session_id) {
  const auto sock = LockFile::sock_path(paths);
  const auto lock_path = LockFile::path(paths);
  // Acquirers and releasers of one workspace take turns; where the directory
  // cannot be locked, the exclusive link still keeps two new records apart.
  DirLock guard(paths.daemon_dir());

  // Two rounds: a record linked in by a writer outside the flock between our
  // check and our link is checked again.
  for (int round = 0; round < 2; ++round) {
    auto existing = LockFile::read(paths);
    if (!existing) return fail(existing.error());
    if (*existing) {
      const LockFile& old = **existing;
      if (process_alive(old.pid)) {
        return fail(fmt::format("daemon already running (pid {}, sock {})", old.pid, old.sock.string()));
      }
    }
    // Only this workspace's own socket path is cleared: a stale record may
    // name any path, and what is there need not be the old daemon's.
    clear_socket_path(sock);

    auto started_at = timeutil::now_utc();
    if (!started_at) return fail(started_at.error().context("format started_at"));
    const LockFile record{static_cast<std::uint32_t>(::getpid()), sock, std::string(session_id), *started_at};

    if (*existing) {
      // Replacing a stale record: under the flock nobody else does the same.
      if (auto w = record.write(paths); !w) return fail(w.error());
      return sock;
    }
    remove_dangling_link(lock_path);
    auto tmp = write_temp(record, paths);
    if (!tmp) return fail(tmp.error());
    if (::link(tmp->c_str(), lock_path.c_str()) == 0) {
      ::unlink(tmp->c_str());
      return sock;
    }
    const int err = errno;
    ::unlink(tmp->c_str());
    if (err != EEXIST) {
      return fail(os_error(fmt::format("rename {} -> {}", tmp->string(), lock_path.string()), err));
    }
  }
  return fail(fmt::format("lock {} changed while it was being taken", lock_path.string()));
}

Result<void> release(const WorkspacePaths& paths) {
  DirLock guard(paths.daemon_dir());
  auto existing = LockFile::read(paths);
  if (!existing) return fail(existing.error());
  if (!*existing || (*existing)->pid != static_cast<std::uint32_t>(::getpid())) return {};
  return LockFile::remove(paths);
}

}  // namespace moxel::fs
