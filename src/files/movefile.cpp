/*
 * Moves one regular workspace file to a path that must not yet exist. Both ends are canonicalized,
 * must pass the write allow-list, and the source must have been read through the ReadCache. The
 * source bytes are snapshotted as a delete and the destination is recorded as a create before
 * anything moves. The move is a no-replace rename between directory descriptors opened below the
 * root, with an exclusive copy and source removal as the fallback. Each failure after the
 * snapshots exist discards them, and success makes the cache forget the source.
 */
#include "files/movefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/paths.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"

namespace moxel::files::movefile {

namespace {

// Copies the open file `in` (from its start) to a new entry `to` of the
// directory `to_dir`, created exclusively with `mode`. Returns 0 or the
// errno; EEXIST when `to` appeared meanwhile.
int copy_exclusive(int in, int to_dir, const char* to, mode_t mode) {
  // `in` has already been read to its end by read_whole_fd, so it must be rewound or the copy
  // would be empty.
  if (::lseek(in, 0, SEEK_SET) != 0) return errno;
  // O_EXCL makes an existing destination fail with EEXIST instead of being overwritten, and
  // O_NOFOLLOW refuses a link at that name.
  UniqueFd out(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return errno;
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    err = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
    if (err != 0) break;
  }
  // A close error counts only when nothing failed earlier, so the first error is the one reported.
  if (const int close_err = out.close(); close_err != 0 && err == 0) err = close_err;
  // A partial copy is removed so no truncated destination is left behind.
  if (err != 0) ::unlinkat(to_dir, to, 0);
  return err;
}

}  // namespace

FileResult<MoveOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                ReadCache& cache, std::string_view from, std::string_view to) {
  auto src = paths::locate(root, from);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = paths::locate(root, to);
  if (!dst) return std::unexpected(std::move(dst.error()));
  MoveOutcome out;
  // The reported paths are relative to the canonical root and are the forms the allow-list and
  // snapshots are keyed on.
  out.from = paths::relative_to_canonical(src->root_path, src->canonical.native());
  out.to = paths::relative_to_canonical(dst->root_path, dst->canonical.native());
  const std::string& src_file = src->canonical.native();
  const std::string& dst_file = dst->canonical.native();

  if (!paths::is_writable_path(out.from)) return refuse(FileErrorKind::PathNotAllowed, out.from);
  if (!paths::is_writable_path(out.to)) return refuse(FileErrorKind::PathNotAllowed, out.to);
  struct stat st;
  if (::stat(src_file.c_str(), &st) != 0) return refuse(FileErrorKind::NotFound, out.from);
  if (::stat(src_file.c_str(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", src_file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.from);
  // Any existing entry at the destination refuses the move up front. The rename and the copy still
  // refuse one that appears later.
  if (::stat(dst_file.c_str(), &st) == 0) return refuse(FileErrorKind::AlreadyExists, out.to);
  // The source must have been read in this session before it may be moved.
  if (!cache.was_read(src->canonical)) return refuse(FileErrorKind::NotReadFirst, out.from);

  // Both ends are reached through their directories below the root, and the
  // rename works on those directories: a link swapped in meanwhile leads
  // nowhere.
  const std::string context = fmt::format("read {} for move", src_file);
  const auto [src_dir_part, src_name_part] = beneath::split_last(src->below);
  const std::string src_name(src_name_part);
  // The source is reopened through its directory descriptor, and the file type is checked again on
  // that descriptor, because the earlier stat went by path text.
  auto src_dir = beneath::open_dir(src->root.get(), src_dir_part, false);
  if (!src_dir) return fail_general(os_error(context, src_dir.error()));
  const UniqueFd in(
      ::openat(src_dir->get(), src_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!in) return fail_general(os_error(context, errno));
  if (::fstat(in.get(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", src_file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.from);
  // Permission bits only, including setuid, setgid and sticky, are kept for the copy fallback.
  const mode_t mode = st.st_mode & 07777;
  auto bytes = read_whole_fd(in.get());
  if (!bytes) return fail_general(os_error(context, bytes.error()));
  out.bytes = bytes->size();

  // The source bytes are saved before the move so it can be undone. If the destination record
  // fails, the source snapshot is discarded so no half-recorded move remains.
  auto src_snap = snaps.record_pre_delete(out.from, *bytes);
  if (!src_snap) return fail_general(std::move(src_snap.error()).context("record pre-delete snapshot for source"));
  out.snapshot_id = std::move(*src_snap);
  auto dst_snap = snaps.record_pre_create(out.to);
  if (!dst_snap) {
    snaps.discard(out.snapshot_id);
    return fail_general(std::move(dst_snap.error()).context("record pre-create snapshot for destination"));
  }
  out.dest_snapshot_id = std::move(*dst_snap);
  auto discard_both = [&] {
    snaps.discard(out.snapshot_id);
    snaps.discard(out.dest_snapshot_id);
  };

  const auto [dst_dir_part, dst_name_part] = beneath::split_last(dst->below);
  const std::string dst_name(dst_name_part);
  auto dst_dir = beneath::open_dir(dst->root.get(), dst_dir_part, true);
  if (!dst_dir) {
    discard_both();
    return fail_general(os_error(fmt::format("create {}", dst->canonical.parent_path().string()), dst_dir.error()));
  }
  // The rename works on the two directory descriptors and their last names, not on full paths.
  const int err = paths::rename_no_replace_at(src_dir->get(), src_name.c_str(), dst_dir->get(), dst_name.c_str());
  // EEXIST means the destination appeared after the earlier check. It is a refusal, not a general
  // failure.
  if (err == EEXIST) {
    discard_both();
    return refuse(FileErrorKind::AlreadyExists, out.to);
  }
  if (err != 0) {
    // Typically another file system: copy, then remove the source.
    if (const int copy_err = copy_exclusive(in.get(), dst_dir->get(), dst_name.c_str(), mode); copy_err != 0) {
      discard_both();
      if (copy_err == EEXIST) return refuse(FileErrorKind::AlreadyExists, out.to);
      return fail_general(os_error(fmt::format("copy {} -> {}", src_file, dst_file), copy_err));
    }
    // If the source cannot be removed, the fresh copy is deleted, leaving only the source as
    // before the call.
    if (::unlinkat(src_dir->get(), src_name.c_str(), 0) != 0) {
      const int rm_err = errno;
      ::unlinkat(dst_dir->get(), dst_name.c_str(), 0);
      discard_both();
      return fail_general(os_error(fmt::format("remove source after copy {}", src_file), rm_err));
    }
  }
  // The source path no longer names the file, so its read record is dropped.
  cache.forget(src->canonical);
  return out;
}

}  // namespace moxel::files::movefile
