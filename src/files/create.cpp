/*
 * Creates a workspace file that must not exist yet: the path is located and checked as writable, a
 * pre-create snapshot is recorded, then the content is written atomically with replacement
 * forbidden. Every failure after the snapshot discards it, so none is left for a file that was
 * never made.
 */
#include "files/create.h"

#include <sys/stat.h>

#include "files/paths.h"
#include "files/read.h"

namespace moxel::files::create {

FileResult<CreateOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                  std::string_view path, std::string_view content) {
  auto located = paths::locate(root, path);
  if (!located) return std::unexpected(std::move(located.error()));
  CreateOutcome out;
  out.path = paths::relative_to_canonical(located->root_path, located->canonical.native());

  if (!paths::is_writable_path(out.path)) return refuse(FileErrorKind::PathNotAllowed, out.path);
  struct stat st;
  if (::stat(located->canonical.c_str(), &st) == 0) return refuse(FileErrorKind::AlreadyExists, out.path);

  auto snap = snaps.record_pre_create(out.path);
  if (!snap) return fail_general(std::move(snap.error()).context("record pre-create snapshot"));
  out.snapshot_id = std::move(*snap);

  auto written = paths::write_atomic(*located, content, paths::Replace::Never);
  if (!written) {
    snaps.discard(out.snapshot_id);
    return fail_general(std::move(written.error()));
  }
  // write_atomic reports a file that appeared after the stat above; that file is kept and the
  // create is refused.
  if (written->already_exists) {
    snaps.discard(out.snapshot_id);
    return refuse(FileErrorKind::AlreadyExists, out.path);
  }
  out.bytes_written = content.size();
  out.lines_added = line_count(content);
  return out;
}

}  // namespace moxel::files::create
