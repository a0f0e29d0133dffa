#pragma once
// UTC time text: RFC 3339 with a four-digit year, "T", and "Z"; the
// nanoseconds follow a full stop with trailing zeros cut, and are left out
// on a whole second. Used for entry "ts", the lock's "started_at" and
// snapshot manifests.

#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace moxel::timeutil {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Fails for years outside 0 to 9999.
Result<std::string> format_utc(std::chrono::sys_seconds secs, std::uint32_t nanos);
Result<std::string> format_utc(SysTime t);
// The current time, formatted.
Result<std::string> now_utc();

}  // namespace moxel::timeutil
