#pragma once
// Deleting a workspace file the agent has read, after snapshotting it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/error.h"
#include "files/read_cache.h"
#include "snapshots/snapshots.h"

namespace moxel::files {

struct DeleteOutcome {
  std::string path;
  std::string snapshot_id;
  std::uint64_t bytes_removed = 0;
  std::uint32_t lines_removed = 0;
};

namespace del {
FileResult<DeleteOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                  ReadCache& cache, std::string_view path);
}  // namespace del

}  // namespace moxel::files
