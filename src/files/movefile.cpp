#include "files/movefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/paths.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"

namespace moxel::files::movefile {

namespace {

// Copies `from` to a new file `to` (created exclusively, with the source's
// mode). Returns 0 or the errno; EEXIST when `to` appeared meanwhile.
int copy_exclusive(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return errno;
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    err = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
    if (err != 0) break;
  }
  in.reset();
  if (const int close_err = out.close(); close_err != 0 && err == 0) err = close_err;
  if (err != 0) ::unlink(to.c_str());
  return err;
}

}  // namespace

FileResult<MoveOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                ReadCache& cache, std::string_view from, std::string_view to) {
  auto src = paths::canonicalize_within(root, from);
  if (!src) return std::unexpected(std::move(src.error()));
  const std::string from_rel = paths::relative_display(root, *src);
  auto dst = paths::canonicalize_within(root, to);
  if (!dst) return std::unexpected(std::move(dst.error()));
  MoveOutcome out;
  out.from = from_rel;
  out.to = paths::relative_display(root, *dst);
  const std::string& src_file = src->native();
  const std::string& dst_file = dst->native();

  if (!paths::is_writable_path(out.from)) return refuse(FileErrorKind::PathNotAllowed, out.from);
  if (!paths::is_writable_path(out.to)) return refuse(FileErrorKind::PathNotAllowed, out.to);
  struct stat st;
  if (::stat(src_file.c_str(), &st) != 0) return refuse(FileErrorKind::NotFound, out.from);
  if (::stat(src_file.c_str(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", src_file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.from);
  if (::stat(dst_file.c_str(), &st) == 0) return refuse(FileErrorKind::AlreadyExists, out.to);
  if (!cache.was_read(*src)) return refuse(FileErrorKind::NotReadFirst, out.from);

  auto bytes = read_whole_file(*src);
  if (!bytes) return fail_general(os_error(fmt::format("read {} for move", src_file), bytes.error()));
  out.bytes = bytes->size();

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

  if (auto made = paths::create_dirs(dst->parent_path()); !made) {
    discard_both();
    return fail_general(std::move(made.error()));
  }
  const int err = paths::rename_no_replace(*src, *dst);
  if (err == EEXIST) {
    discard_both();
    return refuse(FileErrorKind::AlreadyExists, out.to);
  }
  if (err != 0) {
    // Typically another file system: copy, then remove the source.
    if (const int copy_err = copy_exclusive(src_file, dst_file); copy_err != 0) {
      discard_both();
      if (copy_err == EEXIST) return refuse(FileErrorKind::AlreadyExists, out.to);
      return fail_general(os_error(fmt::format("copy {} -> {}", src_file, dst_file), copy_err));
    }
    if (::unlink(src_file.c_str()) != 0) {
      const int rm_err = errno;
      ::unlink(dst_file.c_str());
      discard_both();
      return fail_general(os_error(fmt::format("remove source after copy {}", src_file), rm_err));
    }
  }
  cache.forget(*src);
  return out;
}

}  // namespace moxel::files::movefile
