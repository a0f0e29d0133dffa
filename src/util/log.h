#pragma once
// Structured logging: events with a level, a target (the emitting module's
// path, "moxel::kernel"), a message and named fields. `init_logging` installs
// the process-wide filter and line format; until then events go nowhere.

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace moxel::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string_view name;
  std::string value;
};

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);
// Writes one event as one line, if the filter lets it through.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) event(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, f, std::forward<Args>(args)...);
}

}  // namespace moxel::log
