#pragma once
// System errors as `Error` values: the operating system's text with its
// number, as "No such file or directory (os error 2)", under a context
// naming the step ("write /x/y").

#include <string>
#include <system_error>

#include "util/error.h"

namespace moxel {

std::string os_error_text(int err);
// An errno-style code (generic or system category) reads as above; any
// other category gives its own message.
std::string os_error_text(const std::error_code& ec);

Error os_error(int err);
Error os_error(std::string context, int err);
Error os_error(const std::error_code& ec);
Error os_error(std::string context, const std::error_code& ec);

}  // namespace moxel
