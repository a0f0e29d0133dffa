/*
 * Tests log filter directives, line formatting and span scoping. A filter is parsed from
 * comma-separated target=level and [span{field=value}]=level directives, and enabled() decides per
 * level, target and optional current span. format_line builds a line from timestamp, level, span
 * chain, message and fields, with or without colour. SpanGuard sets the current span for its
 * scope, and new spans take it as their parent.
 */
#include <gtest/gtest.h>

#include "util/log.h"

namespace moxel::log {
namespace {

using namespace std::chrono;

TEST(LogFilter, DirectivesAndSpecificity) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // A longer matching target prefix wins over a shorter one, and for the same target the later
  // directive wins. A bare target or an empty level means trace, and "4" enables debug. An empty
  // filter enables nothing, not even errors.
  const Case cases[] = {
      {"info", Level::Info, "moxel", true},
      {"info", Level::Debug, "moxel", false},
      {"INFO", Level::Warn, "lib", true},
      {"moxel=debug,warn", Level::Debug, "moxel::core", true},
      {"moxel=debug,warn", Level::Info, "hyper", false},
      {"moxel=debug,warn", Level::Warn, "hyper", true},
      {"off,moxel=info", Level::Info, "moxel", true},
      {"off,moxel=info", Level::Error, "other", false},
      {"moxel=off,info", Level::Error, "moxel::kernel", false},
      {"moxel::kernel=trace,moxel=warn", Level::Trace, "moxel::kernel", true},
      {"moxel::kernel=trace,moxel=warn", Level::Info, "moxel::core", false},
      {"debug,info", Level::Debug, "x", false},  // the later one wins
      {"moxel", Level::Trace, "moxel", true},    // a bare target means trace
      {"moxel=", Level::Trace, "moxel", true},
      {"4", Level::Debug, "x", true},
      {"", Level::Error, "moxel", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    // With a null span, no span directive can apply; only target and global directives decide.
    EXPECT_EQ(f->enabled(c.level, c.target, nullptr), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesRefuseTheWholeValue) {
  // One bad directive rejects the whole value: an unknown level, two equals signs, spaces, an
  // unclosed bracket, a space in a target, or an empty target.
  for (std::string_view bad : {"info,moxel=nonsense", "a=b=c", "moxel = info", "[span", "mo xel", "=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogFilter, SpanDirectives) {
  auto f = Filter::parse("warn,[kernel.stdout]=debug,[client{transport=uds}]=trace");
  ASSERT_TRUE(f.has_value());
  SpanData kernel{"kernel.stdout", {}, nullptr};
  SpanData client{"client", {Field{"transport", "uds"}}, nullptr};
  SpanData tcp{"client", {Field{"transport", "tcp"}}, nullptr};
  SpanData nested{"cell_run", {}, std::make_shared<SpanData>(kernel)};
  // A span directive matches the span itself or any ancestor reached through parent. A field
  // filter must match the field's value, so tcp does not match uds.
  EXPECT_TRUE(f->enabled(Level::Debug, "moxel::kernel", &kernel));
  EXPECT_TRUE(f->enabled(Level::Debug, "moxel::kernel", &nested));
  EXPECT_FALSE(f->enabled(Level::Debug, "moxel::kernel", nullptr));
  EXPECT_TRUE(f->enabled(Level::Trace, "moxel::transport", &client));
  EXPECT_FALSE(f->enabled(Level::Trace, "moxel::transport", &tcp));
  // max_level is the most verbose level across all directives.
  EXPECT_EQ(f->max_level(), Level::Trace);
}

TEST(LogFormat, PlainLine) {
  const auto t = sys_days{2026y / January / 2} + 3h + 4min + 5s + microseconds(60);
  // The level is right-aligned to five characters, and fields follow the message as key=value.
  // Fields made with text() are quoted and escaped, while plain fields are not. Spans print
  // outermost first, each with its fields in braces and a colon after it.
  EXPECT_EQ(format_line(t, Level::Info, nullptr, "lock acquired", {{"sock", "ws/.moxel/daemon/sock"}}, false),
            "2026-01-02T03:04:05.000060Z  INFO lock acquired sock=ws/.moxel/daemon/sock");
  EXPECT_EQ(format_line(t, Level::Error, nullptr, "m", {}, false), "2026-01-02T03:04:05.000060Z ERROR m");
  EXPECT_EQ(format_line(t, Level::Warn, nullptr, "m", {text("provider", "a\"b\n")}, false),
            "2026-01-02T03:04:05.000060Z  WARN m provider=\"a\\\"b\\n\"");
  auto outer = std::make_shared<SpanData>(SpanData{"client", {text("transport", "uds")}, nullptr});
  SpanData inner{"cell_run", {}, outer};
  EXPECT_EQ(format_line(t, Level::Debug, &inner, "m", {{"n", "1"}}, false),
            "2026-01-02T03:04:05.000060Z DEBUG client{transport=\"uds\"}:cell_run: m n=1");
}

TEST(LogFormat, ColouredLine) {
  const auto t = sys_days{2026y / January / 2} + 3h + 4min + 5s + microseconds(60);
  SpanData span{"agent_run", {}, nullptr};
  // The coloured line keeps the same layout, adding escape sequences around the timestamp, level,
  // span name, separators and field keys.
  EXPECT_EQ(format_line(t, Level::Info, &span, "m", {{"k", "v"}}, true),
            "\x1b[2m2026-01-02T03:04:05.000060Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[1magent_run\x1b[0m\x1b[2m:\x1b[0m "
            "m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv");
}

TEST(LogSpan, GuardNestsAndRestores) {
  EXPECT_FALSE(current_span());
  Span outer("client", {{"transport", "uds"}});
  {
    SpanGuard g(outer);
    Span inner("cell_run");
    // A span created while a guard is active takes the current span as its parent.
    EXPECT_EQ(inner.data()->parent, outer.data());
    {
      SpanGuard g2(inner);
      EXPECT_EQ(current_span().data(), inner.data());
    }
    // When a guard leaves its scope, the previous current span comes back, down to none at all.
    EXPECT_EQ(current_span().data(), outer.data());
  }
  EXPECT_FALSE(current_span());
}

}  // namespace
}  // namespace moxel::log
