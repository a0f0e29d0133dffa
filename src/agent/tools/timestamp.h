#pragma once
// The time stamp of the records the tools write.

#include <string>

namespace moxel::agent::util {

// The current UTC time in the journal's timestamp form, or "?" when it
// cannot be formatted.
std::string rfc3339_now();

}  // namespace moxel::agent::util
