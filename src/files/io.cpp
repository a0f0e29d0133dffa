/*
 * Reads a whole file through the fs layer and reports a failure as its bare errno value, as the
 * other io helpers do.
 */
#include "files/io.h"

#include "fs/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moxel::files::io {

std::expected<std::string, int> read_all(const std::filesystem::path& file) {
  auto bytes = fs::read_whole_file(file);
  if (!bytes) return std::unexpected(bytes.error().value());
  return std::move(*bytes);
}

}  // namespace moxel::files::io
