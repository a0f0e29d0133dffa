/*
 * Turns errno values and std::error_code values into Error values carrying the operating system's
 * text with the number; the forms taking a context wrap that Error with the step's name.
 */
#include "util/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace moxel {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories hold errno-style numbers that strerror can describe.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Error os_error(int err) { return Error(os_error_text(err)); }
Error os_error(std::string context, int err) { return os_error(err).context(std::move(context)); }
Error os_error(const std::error_code& ec) { return Error(os_error_text(ec)); }
Error os_error(std::string context, const std::error_code& ec) { return os_error(ec).context(std::move(context)); }

}  // namespace moxel
