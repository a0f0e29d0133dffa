#pragma once
// File-system helpers shared by the journal and the document stores.

#include <system_error>

namespace moxel::fsutil {

// Flushes the file's data to stable storage: F_FULLFSYNC where the platform
// has it (a plain fsync there only reaches the drive's cache), fsync
// elsewhere. Retries on EINTR.
std::error_code full_flush(int fd);

}  // namespace moxel::fsutil
