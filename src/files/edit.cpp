/*
 * Applies one exact replacement to a workspace file. The request is refused unless the file
 * exists, is writable, and was read by the agent with no change since. The bytes are then read
 * below the root, the single occurrence is replaced, the old text is snapshotted and the new text
 * is written atomically. A successful write records the new modification time in the read cache.
 */
#include "files/edit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/paths.h"
#include "files/read.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files::edit {

FileResult<EditOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                ReadCache& cache, std::string_view path, std::string_view old_string,
                                std::string_view new_string) {
  if (old_string == new_string) return refuse(FileErrorKind::EmptyEdit);
  auto located = paths::locate(root, path);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::filesystem::path& canonical = located->canonical;
  EditOutcome out;
  out.path = paths::relative_to_canonical(located->root_path, canonical.native());

  if (!paths::is_writable_path(out.path)) return refuse(FileErrorKind::PathNotAllowed, out.path);
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0) return refuse(FileErrorKind::NotFound, out.path);
  if (!cache.was_read(canonical)) return refuse(FileErrorKind::NotReadFirst, out.path);
  if (!cache.is_fresh(canonical)) return refuse(FileErrorKind::StaleRead, out.path);

  const std::string context = fmt::format("read {} for edit", canonical.string());
  auto fd = beneath::open(located->root.get(), located->below, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail_general(os_error(context, fd.error()));
  auto text = read_whole_fd(fd->get());
  // The descriptor is closed right after reading, whatever the outcome, so it is not held across
  // the snapshot and the write.
  fd->reset();
  if (!text) return fail_general(os_error(context, text.error()));
  // Invalid UTF-8 is reported as a general error, not as one of the refusal kinds.
  if (!utf8::is_valid(*text)) return fail_general(Error("stream did not contain valid UTF-8").context(context));

  const std::size_t at = text->find(old_string);
  if (at == std::string::npos) return refuse(FileErrorKind::NoMatch, out.path);
  // Only a second occurrence after the first one's end counts (an empty
  // old_string is found again at once).
  if (text->find(old_string, at + old_string.size()) != std::string::npos) {
    return refuse(FileErrorKind::Ambiguous,
                  fmt::format("old_string is not unique in {}; provide more surrounding context to disambiguate",
                              out.path));
  }
  std::string updated;
  // For text "foo bar", old "bar" and new "baz": at is 4, the reserve is 7 - 3 + 3 = 7, and
  // updated becomes "foo " + "baz" + "" = "foo baz".
  updated.reserve(text->size() - old_string.size() + new_string.size());
  updated.append(*text, 0, at);
  updated.append(new_string);
  updated.append(*text, at + old_string.size());

  auto snap = snaps.record_pre_modify(out.path, *text);
  if (!snap) return fail_general(std::move(snap.error()).context("record pre-modify snapshot"));
  out.snapshot_id = std::move(*snap);

  if (auto written = paths::write_atomic(*located, updated); !written) {
    snaps.discard(out.snapshot_id);
    return fail_general(std::move(written.error()));
  }
  // The file is changed from here on; its snapshot stays.
  if (::stat(canonical.c_str(), &st) != 0) return fail_general(os_error("stat post-edit", errno));
  // Recording the new time keeps the cache fresh, so the agent's next edit of this file is not
  // refused as StaleRead.
  cache.record(canonical, mod_time_of(st));

  out.bytes_before = text->size();
  out.bytes_after = updated.size();
  // Line counts come from the two strings alone, not from the whole file.
  out.lines_added = line_count(new_string);
  out.lines_removed = line_count(old_string);
  return out;
}

}  // namespace moxel::files::edit
