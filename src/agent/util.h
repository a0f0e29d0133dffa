#pragma once
// Small helpers of the agent and its tools.

#include <string>

namespace moxel::agent::util {

// The current UTC time in the journal's timestamp form, or "?" when it
// cannot be formatted. The plan and backlog tools stamp their records with it.
std::string rfc3339_now();

}  // namespace moxel::agent::util
