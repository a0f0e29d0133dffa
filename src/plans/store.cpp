/*
 * Provides the file operations behind FileStore. read_text reads a document along with the stamp
 * of the file it read. modified_since tests whether the file at a path is newer than a known stamp
 * or is another file. write_replace writes and flushes a temporary sibling and takes its stamp;
 * then, under a directory lock, it repeats the conflict test and renames the sibling over the
 * path. Any failure after the temporary file exists removes it.
 */
#include "plans/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/dir_lock.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel::plans {

namespace {

constexpr std::string_view kTarget = "moxel::plans";

// macOS names the nanosecond modification time st_mtimespec; other targets use st_mtim.
FileTime mtime_of(const struct stat& st) {
#ifdef __APPLE__
  return FileTime{st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
#else
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{mtime_of(st), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// stat follows symbolic links, so the stamp is that of the file a link points to.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// A name no other save uses, beside the document.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  // For "a/plan.md" this gives "a/.plan.md.<ULID>.tmp"; the ULID keeps concurrent saves apart.
  return path.parent_path() / ("." + path.filename().string() + "." + ulid::generate() + ".tmp");
}

}  // namespace

// Modified carries no I/O text, so only Io messages include one.
std::string StoreError::message() const {
  if (kind_ == Kind::Modified) return "file was modified externally; re-read before writing";
  return "store file IO failed: " + io_text_;
}

std::optional<FileTime> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_of(st);
}

namespace store_io {

std::expected<std::optional<Text>, StoreError> read_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is no error: the caller gets no text and treats it as the empty document.
    if (errno == ENOENT) return std::optional<Text>();
    return std::unexpected(StoreError::io(os_error_text(errno)));
  }
  auto bytes = read_whole_fd(fd.get());
  if (!bytes) return std::unexpected(StoreError::io(os_error_text(bytes.error())));
  // The stamp of the very file read: one renamed onto the path meanwhile
  // shows as another file at the next save.
  struct stat st {};
  std::optional<FileStamp> stamp;
  // When fstat fails the stamp stays absent, and modified_since then counts any file at the path
  // as a conflict.
  if (::fstat(fd.get(), &st) == 0) stamp = stamp_of(st);
  if (!utf8::is_valid(*bytes)) return std::unexpected(StoreError::io("stream did not contain valid UTF-8"));
  return std::optional<Text>(Text{std::move(*bytes), stamp});
}

bool modified_since(const std::filesystem::path& path, const std::optional<FileStamp>& known) {
  const auto now = file_stamp(path);
  // A file that has gone cannot be overwritten by mistake, so it is no conflict.
  if (!now) return false;
  if (!known) return true;
  // An equal or earlier time on the same device and inode passes; with a known time of 100 s, a
  // time of 101 s conflicts, and so does an unchanged time on a new inode.
  return now->mtime > known->mtime || now->dev != known->dev || now->ino != known->ino;
}

std::expected<std::optional<FileStamp>, StoreError> write_replace(const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  const std::optional<FileStamp>& known,
                                                                  Conflicts conflicts, Access access) {
  const bool owner_only = access == Access::Private;
  const auto parent = path.parent_path();
  // A bare file name has no parent, so no directory is made and the lock below uses the working
  // directory.
  if (!parent.empty()) {
    std::error_code ec;
    if (owner_only) {
      ec = make_private_dirs(parent);
    } else {
      std::filesystem::create_directories(parent, ec);
    }
    if (ec) return std::unexpected(StoreError::io(os_error_text(ec)));
  }

  // Created exclusively and never through a link: the name is this save's
  // alone, and nothing planted under it is written through.
  const auto temp = temp_sibling(path);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The shared file gets mode 0666 less the process umask; the private one goes through
  // open_private.
  UniqueFd fd(owner_only ? open_private(temp, kFlags) : ::open(temp.c_str(), kFlags, 0666));
  if (!fd) return std::unexpected(StoreError::io(os_error_text(errno)));
  // Closes before unlinking and returns the error, so each failure path leaves no temporary file
  // behind.
  auto give_up = [&](StoreError error) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (const int err = write_all(fd.get(), text)) return give_up(StoreError::io(os_error_text(err)));
  if (const int err = full_flush(fd.get())) return give_up(StoreError::io(os_error_text(err)));
  // The rename keeps the file's time and identity: this is what the path
  // will hold.
  std::optional<FileStamp> stamp;
  // If fstat fails the returned stamp is absent, and the next conflict test treats any file at the
  // path as changed.
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0) stamp = stamp_of(st);
  // A failed close fails the save as well and removes the temporary file.
  if (const int err = fd.close(); err != 0) return give_up(StoreError::io(os_error_text(err)));

  {
    // Stores take turns from the last check to the rename.
    const DirLock turn(parent.empty() ? std::filesystem::path(".") : parent);
    // Overwrite skips this test; Refuse repeats the caller's earlier check, now under the lock, so
    // no other store can rename in between.
    if (conflicts == Conflicts::Refuse && modified_since(path, known)) return give_up(StoreError::modified());
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(StoreError::io(os_error_text(errno)));
  }
  log::debug(kTarget, "saved {} ({} bytes)", path.string(), text.size());
  return stamp;
}

}  // namespace store_io

}  // namespace moxel::plans
