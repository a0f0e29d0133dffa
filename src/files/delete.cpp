/*
 * Deletes a workspace file the agent has read, after saving its bytes in a pre-delete snapshot.
 * After the path and kind checks, the file is opened and unlinked through one descriptor of its
 * parent directory, obtained below the root, so both calls see the same directory. The cache entry
 * is dropped only once the unlink succeeds.
 */
#include "files/delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/paths.h"
#include "files/read.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files::del {

FileResult<DeleteOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                  ReadCache& cache, std::string_view path) {
  auto located = paths::locate(root, path);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::filesystem::path& canonical = located->canonical;
  const std::string& file = canonical.native();
  DeleteOutcome out;
  out.path = paths::relative_to_canonical(located->root_path, file);

  if (!paths::is_writable_path(out.path)) return refuse(FileErrorKind::PathNotAllowed, out.path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return refuse(FileErrorKind::NotFound, out.path);
  if (::stat(file.c_str(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.path);
  if (!cache.was_read(canonical)) return refuse(FileErrorKind::NotReadFirst, out.path);

  // The file is reached through its directory below the root, and removed
  // from that same directory: a link swapped in meanwhile leads nowhere.
  const std::string context = fmt::format("read {} for snapshot", file);
  const auto [dir_part, name_part] = beneath::split_last(located->below);
  const std::string name(name_part);
  auto dir = beneath::open_dir(located->root.get(), dir_part, false);
  if (!dir) return fail_general(os_error(context, dir.error()));
  // O_NONBLOCK keeps the open from hanging if a FIFO now sits at the name; the fstat below then
  // refuses it as NotRegular.
  const UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail_general(os_error(context, errno));
  if (::fstat(fd.get(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.path);
  auto bytes = read_whole_fd(fd.get());
  if (!bytes) return fail_general(os_error(context, bytes.error()));
  out.bytes_removed = bytes->size();
  // A file that is not valid UTF-8 reports 0 lines removed, though bytes_removed still holds its
  // size.
  out.lines_removed = utf8::is_valid(*bytes) ? line_count(*bytes) : 0;

  auto snap = snaps.record_pre_delete(out.path, *bytes);
  if (!snap) return fail_general(std::move(snap.error()).context("record pre-delete snapshot"));
  out.snapshot_id = std::move(*snap);

  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    // errno is saved before discard runs, so the reported cause is the unlink's.
    const int err = errno;
    snaps.discard(out.snapshot_id);
    return fail_general(os_error(fmt::format("remove {}", file), err));
  }
  // After this the path no longer counts as read, so a file later made there must be read before
  // it is edited or deleted.
  cache.forget(canonical);
  return out;
}

}  // namespace moxel::files::del
