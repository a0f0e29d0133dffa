/*
 * Exercises the util helpers: ULID encoding and checking, UTC timestamp formatting, line
 * splitting, UTF-8 white space handling, truncation and lossy decoding, and for_each_line reading
 * a file descriptor. The lines_of helper writes bytes to a nameless temporary file, rewinds it,
 * and records every piece and line end in one string. Each case can then be compared as a single
 * expected value.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>

#include "util/fileio.h"
#include "util/text.h"
#include "util/time.h"
#include "util/ulid.h"
#include "util/utf8.h"

namespace moxel {
namespace {

using namespace std::chrono;

TEST(Ulid, EncodesTimeAndRandomBits) {
  EXPECT_EQ(ulid::encode(0, 0, 0), "00000000000000000000000000");
  // 48 time bits plus 16 and 64 random bits make 128 bits in 26 five-bit characters (130 bits), so
  // the first character carries only three bits and tops out at 7.
  EXPECT_EQ(ulid::encode(0xFFFFFFFFFFFFull, 0xFFFF, ~0ull), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // The time occupies the first ten characters.
  EXPECT_EQ(ulid::encode(1, 0, 0).substr(0, 10), "0000000001");
}

TEST(Ulid, GeneratedAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = ulid::generate();
    EXPECT_TRUE(ulid::is_valid(id)) << id;
    seen.insert(id);
  }
  // A set size of 1000 means no two generated IDs were equal.
  EXPECT_EQ(seen.size(), 1000u);
  // 'I' is outside the accepted alphabet, and a leading 8 would need more than 128 bits.
  EXPECT_FALSE(ulid::is_valid("0000000000000000000000000I"));
  EXPECT_FALSE(ulid::is_valid("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
}

TEST(UtcTime, FractionDigits) {
  const timeutil::SysTime base = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  struct Case {
    nanoseconds offset;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-04T05:06:07Z"},
      {120ms, "2025-03-04T05:06:07.12Z"},
      {500ms, "2025-03-04T05:06:07.5Z"},
      {123456ns, "2025-03-04T05:06:07.000123456Z"},
  };
  // Trailing fraction zeros are dropped, so 120ms shows as .12 and a whole second shows none,
  // while 123456ns needs all nine digits.
  for (const auto& c : cases) EXPECT_EQ(timeutil::format_utc(base + c.offset).value(), c.text);
}

TEST(UtcTime, YearOutOfRangeFails) {
  // Only years 0 through 9999 format; the second argument adds nanoseconds, as 1 gives .000000001
  // below.
  EXPECT_FALSE(timeutil::format_utc(sys_seconds{sys_days{year{10000} / 1 / 1}}, 0).has_value());
  EXPECT_FALSE(timeutil::format_utc(sys_seconds{sys_days{year{-1} / 12 / 31}}, 0).has_value());
  EXPECT_EQ(timeutil::format_utc(sys_seconds{sys_days{year{0} / 1 / 1}}, 0).value(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(timeutil::format_utc(sys_seconds{sys_days{year{9999} / 12 / 31}}, 1).value(),
            "9999-12-31T00:00:00.000000001Z");
}

TEST(Text, SplitLines) {
  EXPECT_TRUE(text::split_lines("").empty());
  // \r\n ends a line like \n, a final newline adds no empty line, and an empty line in the middle
  // is kept.
  EXPECT_EQ(text::split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(text::split_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(Utf8, WordsAndCuts) {
  // U+00A0 and U+3000 split words just as ASCII space and tab do.
  EXPECT_EQ(utf8::split_white_space(" a\u00a0b\u3000\tc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(utf8::split_white_space(" \n ").empty());
  EXPECT_EQ(utf8::cut_chars(std::string(80, 'h'), 80), std::string(80, 'h'));
  // The limit counts characters, not bytes: three é cut to 2 keep one é plus an ellipsis, and the
  // ellipsis fills the second place.
  EXPECT_EQ(utf8::cut_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

TEST(Utf8, LossyUsesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xff\n", "a\xEF\xBF\xBD\n"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // A surrogate: ED A0 is not a valid prefix, so each byte is replaced.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, CountAndTrim) {
  // h, é and € take one, two and three bytes, six in all, yet count as three characters.
  EXPECT_EQ(utf8::char_count("h\xC3\xA9\xE2\x82\xAC"), 3u);
  EXPECT_EQ(utf8::trim("\xE3\x80\x80 \t x y\n\xC2\xA0"), "x y");
  EXPECT_EQ(utf8::trim_start("  a "), "a ");
  EXPECT_EQ(utf8::trim_end("  a "), "  a");
  EXPECT_FALSE(utf8::has_non_white_space("\xE2\x80\xA8 \r\n"));
  EXPECT_TRUE(utf8::has_non_white_space(" \xE2\x80\x8B"));  // zero width space is not White_Space
  // Character index 1 starts at byte 2 because é takes two bytes.
  EXPECT_EQ(utf8::byte_offset_of_char("\xC3\xA9" "ab", 1), 2u);
}

// A sequence cut off at the end of the text is one replacement character,
// never a step past the end (E0 89 alone would read as a tab).
TEST(Utf8, CutOffSequenceAtTheEnd) {
  EXPECT_EQ(utf8::trim_start(" \xE0\x89"), "\xE0\x89");
  EXPECT_EQ(utf8::trim_end("\xE0\x89"), "\xE0\x89");
  EXPECT_EQ(utf8::split_white_space("a \xE0\x89"), (std::vector<std::string_view>{"a", "\xE0\x89"}));
  EXPECT_TRUE(utf8::has_non_white_space("\xE0\x89"));
}

}  // namespace
}  // namespace moxel

namespace moxel {
namespace {

// Lines of a file as for_each_line hands them over: pieces joined by "|",
// lines by "/".
std::string lines_of(std::string_view bytes, std::size_t max_line) {
  // mkstemp fills in the XXXXXX in place; unlinking at once leaves the file reachable only through
  // fd, so it is gone after close.
  char name[] = "/tmp/moxel-lines-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  EXPECT_EQ(write_all(fd, bytes), 0);
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  // The callback's bool says more pieces of the same line follow; returning true keeps the reading
  // going.
  EXPECT_EQ(for_each_line(fd, 3, [&](std::string_view piece, bool more) {
    out.append(piece).append(more ? "|" : "/");
    return true;
  }, max_line), 0);
  ::close(fd);
  return out;
}

TEST(ForEachLine, LongLinesComeInPiecesThatKeepCharactersWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max_line;
    std::string out;
  } cases[] = {
      {"short lines", "ab\r\ncd\ne\rf", SIZE_MAX, "ab/cd/e\rf/"},
      {"pieces", "abcdefghij\nxy", 4, "abcd|efgh|ij/xy/"},
      {"crlf after a piece", "abcd\r\nefgh\r\n", 4, "abcd/efgh/"},
      {"crlf split from its line", "abcde\r\n", 4, "abcd|e/"},
      {"lone cr at a piece end", "abc\rdefg", 4, "abc\r|defg/"},
      {"a character is not split", "ab\u20ac\u20ac\n", 4, "ab|\u20ac|\u20ac/"},
      {"exactly one piece", "abcd", 4, "abcd/"},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes, c.max_line), c.out) << c.name;
}

}  // namespace
}  // namespace moxel
