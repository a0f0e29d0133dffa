#pragma once
// File-system helpers shared by the journal, the document stores and the
// permission store.

#include <string_view>
#include <system_error>

namespace moxel::fsutil {

// Flushes the file's data to stable storage: F_FULLFSYNC where the platform
// has it (a plain fsync there only reaches the drive's cache), fsync
// elsewhere. Retries on EINTR.
std::error_code full_flush(int fd);

// Writes all of `bytes`, retrying short writes and EINTR.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace moxel::fsutil
