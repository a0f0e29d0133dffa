#include "util/log.h"

namespace moxel::log {

// Placeholder until the logging set-up lands: nothing is written.
bool enabled(Level, std::string_view) { return false; }
void event(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace moxel::log
