/*
 * Returns the explicit path when given; otherwise runs the PATH search and turns its failure into
 * an Error.
 */
#include "kernel/find_python.h"

#include "kernel/process.h"

namespace moxel::kernel {

Result<std::filesystem::path> find_python(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  auto found = process::find_python();
  if (!found) return fail(found.error().to_error());
  return *found;
}

}  // namespace moxel::kernel
