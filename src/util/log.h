#pragma once
// Structured logging: events with a level, a target (the emitting module's
// path, "moxel::kernel"), a message and named fields, written inside named
// spans. `init_logging` installs the process-wide filter and line format;
// until then events go nowhere.
//
// A line: "<UTC time, 6 fraction digits>Z <LEVEL> <span{fields}:>... <message> <name=value>...".
// The target is not shown. Spans live in a per-thread stack; a task that
// moves between threads re-enters its span on each resumption (SpanGuard).

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A field's value is written as given ("displayed"), or quoted and escaped
// when it is recorded as a text value.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

// A field recorded as a text value: written in double quotes.
inline Field text(std::string_view name, std::string value) { return Field{name, std::move(value), true}; }

// Installs the subscriber: the filter from MOXEL_LOG, else `default_filter`;
// colour unless NO_COLOR is set and non-empty; lines to standard output.
// Also routes plain spdlog calls of libraries through the same filter.
void init_logging(std::string_view default_filter);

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

// ---- Spans --------------------------------------------------------------

struct SpanData {
  std::string name;
  std::vector<Field> fields;  // names point at static strings
  std::shared_ptr<const SpanData> parent;
};

// A named span with fields. A span made while another is entered on this
// thread nests inside it. Copies share the same span.
class Span {
 public:
  Span() = default;
  Span(std::string name, std::initializer_list<Field> fields = {});
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}
  const std::shared_ptr<const SpanData>& data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::shared_ptr<const SpanData> data_;
};

// Enters a span on the current thread until destroyed. A coroutine holds
// its Span and enters it again after each resumption.
class SpanGuard {
 public:
  explicit SpanGuard(const Span& span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::shared_ptr<const SpanData> previous_;
};

// The span entered on this thread, if any.
Span current_span();

// ---- Pieces exposed for tests -------------------------------------------

// One directive of a filter: "level", "target=level", "target[span{f=v}]=level".
struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;  // span name, when the directive names one
  std::vector<std::pair<std::string, std::optional<std::string>>> span_fields;
  bool has_span_part = false;
  int level = 0;  // lowest Level value enabled; 5 means off
};

class Filter {
 public:
  // Parses a comma-separated directive list; nullopt when one does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target, const SpanData* span) const;
  // The most verbose level any directive enables, or nullopt when none.
  std::optional<Level> max_level() const;

 private:
  std::vector<Directive> statics_;  // most specific first
  std::vector<Directive> dynamics_;
};

// Formats one line (without the line feed).
std::string format_line(std::chrono::system_clock::time_point time, Level level, const SpanData* span,
                        std::string_view message, std::initializer_list<Field> fields, bool ansi);

}  // namespace moxel::log
