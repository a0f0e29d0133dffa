#pragma once
// Moving a workspace file the agent has read. Never overwrites: the rename
// refuses an existing destination atomically, and the copy fallback (across
// file systems) creates the destination exclusively.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/error.h"
#include "files/read_cache.h"
#include "snapshots/snapshots.h"

namespace moxel::files {

struct MoveOutcome {
  std::string from;
  std::string to;
  std::string snapshot_id;       // the source, taken as a delete
  std::string dest_snapshot_id;  // the destination, taken as a create
  std::uint64_t bytes = 0;
};

namespace movefile {
FileResult<MoveOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                ReadCache& cache, std::string_view from, std::string_view to);
}  // namespace movefile

}  // namespace moxel::files
