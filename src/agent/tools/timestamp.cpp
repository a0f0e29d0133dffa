/*
 * Supplies the tools' record timestamp, with "?" when it cannot be formatted.
 */
#include "agent/tools/timestamp.h"

#include "util/time.h"

namespace moxel::agent::util {

std::string rfc3339_now() { return timeutil::now_utc().value_or("?"); }

}  // namespace moxel::agent::util
