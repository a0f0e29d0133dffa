#pragma once
// System errors as `Error` values: the operating system's text with its
// number, under a context naming the step ("write /x/y").

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/error.h"

namespace moxel {

inline Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }
inline Error os_error(std::string context, int err) { return os_error(err).context(std::move(context)); }

}  // namespace moxel
