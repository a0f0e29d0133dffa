#pragma once
// Creating a new workspace file. Never overwrites: a file that appears
// between the existence check and the final rename still wins.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/error.h"
#include "snapshots/snapshots.h"

namespace moxel::files {

struct CreateOutcome {
  std::string path;
  std::string snapshot_id;
  std::uint64_t bytes_written = 0;
  std::uint32_t lines_added = 0;
};

namespace create {
FileResult<CreateOutcome> execute(const std::filesystem::path& root, const snapshots::Snapshots& snaps,
                                  std::string_view path, std::string_view content);
}  // namespace create

}  // namespace moxel::files
