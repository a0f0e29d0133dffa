#pragma once
// Editing a workspace file: one exact, single-occurrence replacement, only
// in a file the agent has read and that has not changed since.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/error.h"
#include "files/read_cache.h"
#include "snapshots/snapshots.h"

namespace moxel::files {

struct EditOutcome {
  std::string path;
  std::string snapshot_id;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint32_t lines_added = 0;
  std::uint32_t lines_removed = 0;
};

namespace edit {
FileResult<EditOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                ReadCache& cache, std::string_view path, std::string_view old_string,
                                std::string_view new_string);
}  // namespace edit

}  // namespace moxel::files
