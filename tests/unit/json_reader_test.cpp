/*
 * Checks the JSON reader's error messages, value positions, number kinds and nesting limit, and
 * the writer's double formatting, string escaping and compact and pretty output. Parse failures
 * are compared as full message text through error_of, which turns a successful parse into "ok", so
 * one string comparison covers both outcomes. The writer tests go through codec and the field
 * table on Sample. That table decides per field whether it is written: required and always fields
 * appear even when zero or empty, and omit_empty fields are left out.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "util/codec.h"

namespace moxel::json {
namespace {

std::string error_of(std::string_view text) {
  auto v = parse(text);
  return v ? "ok" : v.error().text();
}

// A column counts the characters already read on its line. An empty input therefore reports column
// 0, "[1 2]" reports 4 (the unexpected 2), and the last two cases show lines rising at each
// newline.
TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
  };
  // Streaming the input after a failed expectation names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.err) << c.in;
}

// begin and end use the same counting as error columns. begin {1,1} is taken after the leading
// space, and end {1,55} after the closing brace, the 55th character.
TEST(JsonReader, ValuesAndPositions) {
  auto v = parse(" {\"k\\u00e9\":[1,-2,2.5,\"\\ud83d\\ude00\",true,null],\"k\":{}} ");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->object.size(), 2u);
  EXPECT_EQ(v->object[0].key, "k\xC3\xA9");
  const auto& arr = v->object[0].value.array;
  // Non-negative integers come back as UInt and negative ones as Int, so -2 is read through sint.
  EXPECT_EQ(arr[0].kind, Kind::UInt);
  EXPECT_EQ(arr[1].kind, Kind::Int);
  EXPECT_EQ(arr[1].sint, -2);
  EXPECT_EQ(arr[2].kind, Kind::Float);
  EXPECT_EQ(arr[3].string, "\xF0\x9F\x98\x80");
  EXPECT_EQ(v->begin, (Position{1, 1}));
  EXPECT_EQ(v->end, (Position{1, 55}));
}

// Integers that fit uint64, or int64 when negative, keep an integer kind. One past either bound
// falls back to Float instead of failing. Negative zero is Float, so its sign survives. 1e-400
// underflows to Float, while 1e400 is an out-of-range error.
TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* in;
    Kind kind;
  } cases[] = {
      {"18446744073709551615", Kind::UInt}, {"18446744073709551616", Kind::Float},
      {"-9223372036854775808", Kind::Int},  {"-9223372036854775809", Kind::Float},
      {"-0", Kind::Float},                  {"1e-400", Kind::Float},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.in)->kind, c.kind) << c.in;
}

// 127 nested lists parse, and the 128th '[' fails at column 128. The object wrapper counts as a
// level too: 5 characters of prefix plus 127 brackets reach column 132.
TEST(JsonReader, DepthLimitCountsOutermostLevel) {
  EXPECT_EQ(error_of(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of("{\"a\":" + std::string(127, '[')), "recursion limit exceeded at line 1 column 132");
}

// The expected texts keep ".0" on integral values and the sign on negative zero. They switch to
// exponent form for 1e20 and 1.25e-7 but not for 0.001 or 4294967296, and 2^64 is written with 17
// significant digits.
TEST(JsonValues, DescribeAndDoubles) {
  struct Case {
    double d;
    const char* text;
  } doubles[] = {{5.0, "5.0"},       {1.5, "1.5"},       {-0.0, "-0.0"}, {0.1, "0.1"},
                 {1e20, "1e20"},     {1.25e-7, "1.25e-7"}, {0.001, "0.001"},
                 {4294967296.0, "4294967296.0"}, {18446744073709551616.0, "1.8446744073709552e19"}};
  for (const auto& c : doubles) EXPECT_EQ(format_double(c.d), c.text);
  // describe re-escapes a string's contents inside quotes, names lists and objects by kind only,
  // and puts scalars in backticks.
  EXPECT_EQ(describe(*parse("\"a\\\"b\\n\"")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe(*parse("[1]")), "sequence");
  EXPECT_EQ(describe(*parse("{}")), "map");
  EXPECT_EQ(describe(*parse("false")), "boolean `false`");
  EXPECT_EQ(describe(*parse("-7")), "integer `-7`");
}

TEST(JsonWriter, Escapes) {
  std::string out;
  append_quoted(out, std::string("q\" b\\ s/ \b\f\n\r\t \x01\x1f \x7f \xC3\xA9", 22));
  EXPECT_EQ(out, "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xC3\xA9\"");
}

// Each field entry pairs a JSON key and member pointer with a policy, and encoding follows the
// tuple's order.
struct Sample {
  std::uint32_t pid = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::uint64_t> counts;
  static constexpr std::string_view kTypeName = "struct Sample";
  static constexpr auto kFields = std::make_tuple(codec::field("pid", &Sample::pid, codec::required),
                                                  codec::field("tags", &Sample::tags, codec::always),
                                                  codec::field("counts", &Sample::counts, codec::omit_empty));
};

// Pretty output indents each level by two spaces and writes an empty array as "[]" on one line.
// The empty Sample drops counts under omit_empty, but keeps pid 0 and tags under required and
// always.
TEST(JsonWriter, PrettyIsIndentedByTwo) {
  Sample s{7, {"a", "b"}, {{"x", 1}}};
  EXPECT_EQ(codec::encode_pretty(s), "{\n  \"pid\": 7,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n  \"counts\": {\n    \"x\": 1\n  }\n}");
  Sample empty{};
  EXPECT_EQ(codec::encode_pretty(empty), "{\n  \"pid\": 0,\n  \"tags\": []\n}");
  EXPECT_EQ(codec::encode(s), R"({"pid":7,"tags":["a","b"],"counts":{"x":1}})");
}

}  // namespace
}  // namespace moxel::json
