#include "files/delete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/paths.h"
#include "files/read.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files::del {

FileResult<DeleteOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                  ReadCache& cache, std::string_view path) {
  auto canonical = paths::canonicalize_within(root, path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const std::string& file = canonical->native();
  DeleteOutcome out;
  out.path = paths::relative_display(root, *canonical);

  if (!paths::is_writable_path(out.path)) return refuse(FileErrorKind::PathNotAllowed, out.path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return refuse(FileErrorKind::NotFound, out.path);
  if (::stat(file.c_str(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.path);
  if (!cache.was_read(*canonical)) return refuse(FileErrorKind::NotReadFirst, out.path);

  auto bytes = read_whole_file(*canonical);
  if (!bytes) return fail_general(os_error(fmt::format("read {} for snapshot", file), bytes.error()));
  out.bytes_removed = bytes->size();
  out.lines_removed = utf8::is_valid(*bytes) ? line_count(*bytes) : 0;

  auto snap = snaps.record_pre_delete(out.path, *bytes);
  if (!snap) return fail_general(std::move(snap.error()).context("record pre-delete snapshot"));
  out.snapshot_id = std::move(*snap);

  if (::unlink(file.c_str()) != 0) {
    const int err = errno;
    snaps.discard(out.snapshot_id);
    return fail_general(os_error(fmt::format("remove {}", file), err));
  }
  cache.forget(*canonical);
  return out;
}

}  // namespace moxel::files::del
