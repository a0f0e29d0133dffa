#pragma once
// Snapshots: the session's store of workspace files as they were before the
// agent changed them. Nothing reads them back; they make every change
// traceable to a saved copy.
//
// Layout, under <session dir>/snapshots:
//   <step id>/.manifest.json   the SnapshotManifest, indented JSON, no final LF
//   <step id>/<path>           the old content (modify and delete only)
// Directories are made 0700 and files 0600: the copies are as private as the
// rest of the session. The step id is a fresh ULID, so snapshots never share
// a directory and the store needs no lock. A manifest gains its "entry_id" once the change is
// journalled. Paths are workspace-relative texts; the store refuses any that
// could place content outside the snapshot's directory (absolute, or with an
// empty, "." or ".." component), and any step id that is not a plain name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace moxel::snapshots {

class Snapshots {
 public:
  explicit Snapshots(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Taking snapshots before a change; each returns the new step id.
  Result<std::string> record_pre_create(std::string_view path) const;
  Result<std::string> record_pre_modify(std::string_view path, std::string_view content) const;
  Result<std::string> record_pre_delete(std::string_view path, std::string_view content) const;

  // After the change: link the snapshot to the journal entry recording it.
  Result<void> attach_entry_id(std::string_view step_id, std::string_view entry_id) const;
  // After a failed change: remove the snapshot. Failures are only logged.
  void discard(std::string_view step_id) const;

 private:
  Result<std::string> record(std::string_view path, std::optional<std::string_view> content, int kind) const;

  std::filesystem::path root_;
};

// True for a relative path text whose components are all plain names.
bool is_safe_relative_path(std::string_view path);

}  // namespace moxel::snapshots
