/*
 * Stores pre-change copies of workspace files, one fresh directory per step under root_. record
 * checks the path, creates the directory, writes the old content if there is any, and writes the
 * manifest last. attach_entry_id reads that manifest back, decodes it, sets entry_id and writes it
 * again in full. discard removes a step's whole directory. Step ids from callers pass the
 * plain-name check before they are joined to root_.
 */
#include "snapshots/snapshots.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "snapshots/manifest.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/time.h"
#include "util/ulid.h"

namespace moxel::snapshots {

namespace {

constexpr std::string_view kTarget = "moxel::snapshots";

// Examples: "a.txt" passes; "", ".", "..", "a/b" and any text holding a NUL fail.
bool is_plain_name(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Writes the bytes to `file`, created (mode 0600: snapshots live in the
// private session directory) or truncated.
Result<void> write_file(const std::filesystem::path& file, std::string_view bytes) {
  // O_TRUNC lets attach_entry_id replace the old manifest whole, so no stale tail bytes remain.
  UniqueFd fd(open_private(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC));
  if (!fd) return fail(os_error(fmt::format("write {}", file.string()), errno));
  if (const int err = write_all(fd.get(), bytes)) return fail(os_error(fmt::format("write {}", file.string()), err));
  // A failing close is reported like a failing write.
  if (const int err = fd.close()) return fail(os_error(fmt::format("write {}", file.string()), err));
  return {};
}

Result<void> write_manifest(const std::filesystem::path& dir, const SnapshotManifest& manifest) {
  const std::string text = codec::encode_pretty(manifest);
  return write_file(dir / ".manifest.json", text);
}

// Keeps root_ / step_id exactly one level below root_: "../x" or "a/b" is refused.
Result<void> check_step_id(std::string_view step_id) {
  if (!is_plain_name(step_id)) return fail(fmt::format("invalid snapshot step id `{}`", step_id));
  return {};
}

}  // namespace

// Splits on '/' and checks each piece. "a/b.txt" passes; "a//b" and "a/" fail on an empty piece;
// "/x" fails at the front check.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = path.find('/', i);
    if (!is_plain_name(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

Result<std::string> Snapshots::record(std::string_view path, std::optional<std::string_view> content, int kind) const {
  // Content lands at <dir>/<path>: only plain names keep it inside <dir>.
  if (!is_safe_relative_path(path)) {
    return fail(fmt::format("refusing snapshot path `{}`: not a relative path of plain names", path));
  }
  // A fresh ULID per call, so two records never write into the same directory.
  std::string step_id = ulid::generate();
  const std::filesystem::path dir = root_ / step_id;
  if (auto ec = make_private_dirs(dir)) {
    return fail(os_error(fmt::format("create snapshot dir {}", dir.string()), ec.value()));
  }

  // Only modify and delete carry content; a create snapshot holds just its manifest.
  if (content) {
    const std::filesystem::path target = dir / std::string(path);
    // Nested paths need their parents: "src/x.py" first creates <dir>/src.
    if (auto ec = make_private_dirs(target.parent_path())) {
      return fail(os_error(fmt::format("create {}", target.parent_path().string()), ec.value()));
    }
    if (auto w = write_file(target, *content); !w) return fail(std::move(w.error()));
  }

  auto ts = timeutil::now_utc();
  if (!ts) return fail(std::move(ts.error()).context("format ts"));
  SnapshotManifest manifest{.step_id = step_id,
                            .path = std::string(path),
                            .kind = static_cast<SnapshotKind>(kind),
                            .ts = std::move(*ts),
                            .entry_id = std::nullopt};
  // A failure here leaves the directory and any content already written in place.
  if (auto w = write_manifest(dir, manifest); !w) return fail(std::move(w.error()));
  return step_id;
}

Result<std::string> Snapshots::record_pre_create(std::string_view path) const {
  return record(path, std::nullopt, static_cast<int>(SnapshotKind::Create));
}

Result<std::string> Snapshots::record_pre_modify(std::string_view path, std::string_view content) const {
  return record(path, content, static_cast<int>(SnapshotKind::Modify));
}

Result<std::string> Snapshots::record_pre_delete(std::string_view path, std::string_view content) const {
  return record(path, content, static_cast<int>(SnapshotKind::Delete));
}

Result<void> Snapshots::attach_entry_id(std::string_view step_id, std::string_view entry_id) const {
  if (auto ok = check_step_id(step_id); !ok) return ok;
  const std::filesystem::path dir = root_ / std::string(step_id);
  const std::filesystem::path file = dir / ".manifest.json";
  auto bytes = read_whole_file(file);
  if (!bytes) return fail(os_error(fmt::format("read {}", file.string()), bytes.error()));
  const std::string& text = *bytes;

  auto manifest = codec::decode_text<SnapshotManifest>(text);
  // The decode error's text is rewrapped so the message names the manifest file.
  if (!manifest) return fail(Error(manifest.error().text()).context(fmt::format("parse {}", file.string())));
  // Replaces any entry_id already present.
  manifest->entry_id = std::string(entry_id);
  return write_manifest(dir, *manifest);
}

void Snapshots::discard(std::string_view step_id) const {
  // An invalid id touches nothing on disk; it is only logged.
  if (auto ok = check_step_id(step_id); !ok) {
    log::event(log::Level::Warn, kTarget, "failed to discard orphan snapshot",
               {{"error", ok.error().chain_text()}, {"step", std::string(step_id)}});
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_ / std::string(step_id), ec);
  // A directory already gone is not a failure, so a second discard of the same step logs nothing.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::event(log::Level::Warn, kTarget, "failed to discard orphan snapshot",
               {{"error", os_error(ec.value()).message()}, {"step", std::string(step_id)}});
  }
}

}  // namespace moxel::snapshots
