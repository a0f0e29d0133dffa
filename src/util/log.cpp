/*
 * Implements the logging declared in log.h. `init_logging` builds one process-wide subscriber: a
 * parsed filter, a colour flag and a stdout logger. It also installs a bridge as spdlog's default
 * logger, so library records pass through the same filter. Until it runs, `enabled` and `event`
 * see no subscriber and drop everything. Each event is checked against the filter together with
 * the calling thread's span, found in `t_current`, whose parent pointers chain to the outer spans.
 * Lines that pass are formatted and written in full. `SpanGuard` swaps `t_current` in and restores
 * it when destroyed.
 */
#include "util/log.h"

#include "util/json.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "util/utf8.h"

namespace moxel::log {

namespace {

// Level value meaning "off": one above Error (4), so `value >= d.level` holds for no Level.
constexpr int kOff = 5;

// Built once by `init_logging` and reached only through `g_subscriber`.
struct Subscriber {
  Filter filter;
  bool ansi = true;
  std::shared_ptr<spdlog::logger> out;
};

// Set once by init_logging and never replaced, so readers need no lock.
std::atomic<const Subscriber*> g_subscriber{nullptr};

// Innermost span entered on this thread, or null; outer spans are reached through `parent`.
thread_local std::shared_ptr<const SpanData> t_current;

// Case-insensitive comparison byte by byte with `tolower`; lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A level filter name: the level names in any case, "off", or 0 (off) to 5 (trace).
std::optional<int> parse_level(std::string_view s) {
  // The digit names run in reverse: "5" is trace (0) and "0" is off. So "WARN" gives 3, but "3"
  // gives 2 (info).
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff},
      {"5", 0},     {"4", 1},     {"3", 2},    {"2", 3},    {"1", 4},     {"0", kOff}};
  for (const auto& [name, level] : kNames) {
    if (iequals(s, name)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above are accepted, so UTF-8 target names pass. Scanning stops at '[' or
  // '='.
  return std::isalnum(u) || c == '_' || c == ':' || c == '-' || u >= 0x80;
}

// "name{a,b=v}" inside the brackets of a span directive.
bool parse_span_part(std::string_view body, Directive& d) {
  // Set even for an empty body, so "[]" still makes the directive a span directive.
  d.has_span_part = true;
  const auto brace = body.find('{');
  std::string_view name = body.substr(0, brace);
  // An empty name leaves `span` unset, so spans of any name match.
  if (!name.empty()) d.span = std::string(name);
  if (brace == std::string_view::npos) return true;
  if (body.back() != '}') return false;
  // The length `size - brace - 2` drops both '{' and the final '}'. For `s{a,b="x"}`, brace is 1
  // and the fields are `a,b="x"`.
  std::string_view fields = body.substr(brace + 1, body.size() - brace - 2);
  while (!fields.empty()) {
    const auto comma = fields.find(',');
    std::string_view part = fields.substr(0, comma);
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
    // Empty pieces from doubled or trailing commas add no field.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      std::string_view v = part.substr(eq + 1);
      // Only a value both starting and ending with '"' loses its quotes.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value = std::string(v);
    }
    // A piece without '=' is stored with no value and matches any value of that field; `substr(0,
    // npos)` takes the whole piece.
    d.span_fields.emplace_back(std::string(part.substr(0, eq)), std::move(value));
  }
  return true;
}

// First tries the whole text as a bare level ("info"). Otherwise it reads at most two pieces, a
// target and a bracketed span part in either order, then an optional "=level".
std::optional<Directive> parse_directive(std::string_view s) {
  Directive d;
  if (auto level = parse_level(s)) {
    d.level = *level;
    return d;
  }
  std::size_t i = 0;
  bool seen_target = false;
  for (int piece = 0; piece < 2 && i < s.size() && s[i] != '='; ++piece) {
    if (s[i] == '[') {
      // A second bracketed part is rejected.
      if (d.has_span_part) return std::nullopt;
      const auto close = s.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      if (!parse_span_part(s.substr(i + 1, close - i - 1), d)) return std::nullopt;
      i = close + 1;
    } else {
      if (seen_target) return std::nullopt;
      const std::size_t start = i;
      while (i < s.size() && is_target_char(s[i])) ++i;
      if (i == start) return std::nullopt;
      const std::string_view target = s.substr(start, i - start);
      if (!parse_level(target)) d.target = std::string(target);
      seen_target = true;
    }
  }
  // A directive needs at least a target or a span part.
  if (!seen_target && !d.has_span_part) return std::nullopt;
  // With no "=level", or an empty one, the directive enables everything from trace. For example,
  // "moxel::kernel" alone enables trace for that target.
  d.level = 0;
  if (i < s.size()) {
    // Anything left that is not "=level" (a third piece, a second target) rejects the directive.
    if (s[i] != '=') return std::nullopt;
    const std::string_view level_text = s.substr(i + 1);
    if (!level_text.empty()) {
      auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      d.level = *level;
    }
  }
  return d;
}

bool span_matches(const Directive& d, const SpanData& span) {
  // Each listed field must be present, and a given value must equal the first field of that name.
  if (d.span && *d.span != span.name) return false;
  for (const auto& [name, value] : d.span_fields) {
    const auto it = std::find_if(span.fields.begin(), span.fields.end(), [&](const Field& f) { return f.name == name; });
    if (it == span.fields.end()) return false;
    if (value && *value != it->value) return false;
  }
  return true;
}

const char* level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Padded to five characters so the columns after the level line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";

void append_fields(std::string& out, const Field* begin, const Field* end, bool ansi, bool leading_space) {
  for (const Field* f = begin; f != end; ++f) {
    // Fields are space-separated; `leading_space` adds one before the first as well.
    if (leading_space || f != begin) out += ' ';
    if (ansi) {
      out += "\x1b[3m";
      out += f->name;
      out += kReset;
      out += "\x1b[2m=";
      out += kReset;
    } else {
      out += f->name;
      out += '=';
    }
    if (f->quoted) {
      // Quoted values are decoded lossily as UTF-8 before escaping; displayed values are copied
      // raw.
      json::append_debug_quoted(out, utf8::decode_lossy(f->value));
    } else {
      out += f->value;
    }
  }
}

// Forwards plain spdlog records of libraries into our subscriber.
class BridgeSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::Info;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      // `critical` and any other spdlog level map to Error.
      default: level = Level::Error; break;
    }
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // The logger name serves as the target. The filter is checked again with the thread's span,
    // because the bridge's spdlog level is only the coarsest bound.
    if (enabled(level, target)) event(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Used to set the bridge's level to the filter's most verbose level, so spdlog drops lower records
// before they reach the sink.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::off;
}

}  // namespace

// ---- Filter ---------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::vector<Directive> statics;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    // Empty parts are skipped, so "" or "," parses to an empty filter that enables nothing.
    if (!part.empty()) {
      auto d = parse_directive(part);
      if (!d) return std::nullopt;
      (d->has_span_part ? filter.dynamics_ : statics).push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  // Most specific target first; a later directive for the same target wins.
  for (auto& d : statics) {
    auto same = std::find_if(filter.statics_.begin(), filter.statics_.end(),
                             [&](const Directive& o) { return o.target == d.target; });
    // A later directive for the same target, including two with no target, replaces the earlier
    // one in place.
    if (same != filter.statics_.end()) {
      *same = std::move(d);
    } else {
      filter.statics_.push_back(std::move(d));
    }
  }
  std::stable_sort(filter.statics_.begin(), filter.statics_.end(), [](const Directive& a, const Directive& b) {
    // The +1 ranks any target above none; the stable sort keeps equal lengths in order.
    // "info,moxel=debug,moxel::kernel=warn" orders kernel (14), moxel (6), none (0).
    return (a.target ? a.target->size() + 1 : 0) > (b.target ? b.target->size() + 1 : 0);
  });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target, const SpanData* span) const {
  const int value = static_cast<int>(level);
  // A matching span directive can only enable; it never disables an event that a static directive
  // would allow.
  for (const Directive& d : dynamics_) {
    if (d.level == kOff || value < d.level) continue;
    // The target test is a byte prefix, so target "moxel" also covers "moxel::kernel".
    if (d.target && !target.starts_with(*d.target)) continue;
    // Walks from the innermost span outward; with no span entered, no span directive matches.
    for (const SpanData* s = span; s != nullptr; s = s->parent.get()) {
      if (span_matches(d, *s)) return true;
    }
  }
  // The first static directive whose target fits decides; none fitting means disabled.
  for (const Directive& d : statics_) {
    if (d.target && !target.starts_with(*d.target)) continue;
    return d.level != kOff && value >= d.level;
  }
  return false;
}

std::optional<Level> Filter::max_level() const {
  int best = kOff;
  for (const auto* list : {&statics_, &dynamics_}) {
    // The smallest level value wins; if it stays kOff, nothing is enabled.
    for (const Directive& d : *list) best = std::min(best, d.level);
  }
  if (best == kOff) return std::nullopt;
  return static_cast<Level>(best);
}

// ---- Formatting -------------------------------------------------------------

std::string format_line(std::chrono::system_clock::time_point time, Level level, const SpanData* span,
                        std::string_view message, std::initializer_list<Field> fields, bool ansi) {
  using namespace std::chrono;
  // Truncated to microseconds; `micros - secs` is the fraction, 0 to 999999. For example, 1.5 s
  // after midnight prints "00:00:01.500000".
  const auto micros = time_point_cast<microseconds>(time);
  const auto secs = floor<seconds>(micros);
  const auto day = floor<days>(secs);
  // The date comes from whole days since the epoch, the clock time from the remainder.
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                        hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                                        (micros - secs).count());
  std::string out;
  out.reserve(128);
  if (ansi) {
    out += "\x1b[2m" + stamp;
    out += kReset;
    out += ' ';
    out += level_colour(level);
    out += level_text(level);
    out += kReset;
    out += ' ';
  } else {
    out += stamp + ' ' + level_text(level) + ' ';
  }

  std::vector<const SpanData*> chain;
  for (const SpanData* s = span; s != nullptr; s = s->parent.get()) chain.push_back(s);
  // Collected innermost first and written in reverse, so outer spans come first:
  // "outer{a=1}:inner: msg".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SpanData& s = **it;
    if (ansi) {
      out += "\x1b[1m" + s.name;
      out += kReset;
      if (!s.fields.empty()) {
        out += "\x1b[1m{";
        out += kReset;
        append_fields(out, s.fields.data(), s.fields.data() + s.fields.size(), ansi, false);
        out += "\x1b[1m}";
        out += kReset;
      }
      out += "\x1b[2m:";
      out += kReset;
    } else {
      out += s.name;
      if (!s.fields.empty()) {
        out += '{';
        append_fields(out, s.fields.data(), s.fields.data() + s.fields.size(), ansi, false);
        out += '}';
      }
      out += ':';
    }
  }
  if (!chain.empty()) out += ' ';
  out += message;
  // A leading space only after a non-empty message, so a fields-only event does not start with a
  // space.
  append_fields(out, fields.begin(), fields.end(), ansi, !message.empty());
  return out;
}

// ---- Subscriber -----------------------------------------------------------

void init_logging(std::string_view default_filter) {
  // Later calls keep the first subscriber.
  if (g_subscriber.load() != nullptr) return;
  auto* sub = new Subscriber();  // lives for the whole process
  std::optional<Filter> filter;
  if (const char* env = std::getenv("MOXEL_LOG"); env != nullptr && utf8::is_valid(env)) {
    // MOXEL_LOG is used only when it is valid UTF-8 and parses; otherwise the default applies. If
    // that also fails, an empty filter enables nothing.
    filter = Filter::parse(env);
  }
  if (!filter) filter = Filter::parse(default_filter);
  sub->filter = filter ? std::move(*filter) : Filter();
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is turned off only when NO_COLOR is non-empty and valid UTF-8.
  sub->ansi = !(no_color != nullptr && *no_color != '\0' && utf8::is_valid(no_color));

  auto out_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sub->out = std::make_shared<spdlog::logger>("moxel.out", out_sink);
  // "%v" writes the line exactly as formatted. Trace level and flush-per-record make this logger
  // pass and flush every line.
  sub->out->set_pattern("%v");
  sub->out->set_level(spdlog::level::trace);
  sub->out->flush_on(spdlog::level::trace);

  auto bridge = std::make_shared<spdlog::logger>("log", std::make_shared<BridgeSink>());
  const auto max = sub->filter.max_level();
  bridge->set_level(max ? to_spdlog(*max) : spdlog::level::off);
  // Makes plain spdlog calls go through `BridgeSink`.
  spdlog::set_default_logger(bridge);

  // Published last, after the subscriber is fully built; the acquire loads in `enabled` and
  // `event` pair with this store.
  g_subscriber.store(sub);
}

bool enabled(Level level, std::string_view target) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  return sub != nullptr && sub->filter.enabled(level, target, t_current.get());
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr || !sub->filter.enabled(level, target, t_current.get())) return;
  const std::string line =
      format_line(std::chrono::system_clock::now(), level, t_current.get(), message, fields, sub->ansi);
  // The level is already in the text, and this logger passes every level, so info is enough here.
  sub->out->log(spdlog::level::info, "{}", line);
}

// ---- Spans ------------------------------------------------------------------

Span::Span(std::string name, std::initializer_list<Field> fields)
    : data_(std::make_shared<const SpanData>(SpanData{std::move(name), fields, t_current})) {}

// Saves the current span and installs this one. The destructor restores it, so guards on one
// thread must end in reverse order of creation.
SpanGuard::SpanGuard(const Span& span) : previous_(std::move(t_current)) { t_current = span.data(); }

SpanGuard::~SpanGuard() { t_current = std::move(previous_); }

// Shares the thread's current span data; the Span is empty when none is entered.
Span current_span() { return Span(t_current); }

}  // namespace moxel::log
