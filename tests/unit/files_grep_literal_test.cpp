#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "files/grep_literal.h"

namespace moxel::files::grep {
namespace {

// What every match must hold, or nothing where that is not certain.
TEST(RequiredLiteral, Patterns) {
  struct Case {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"needle_[0-9]+\\(", "needle_"},
      {"def \\w+\\(self", "(self"},
      {"\\.py$", ".py"},
      {"^import numpy as np$", "import numpy as np"},
      // Repetitions: an optional or repeated character leaves the run.
      {"abc*", "ab"},
      {"ab?cd", "cd"},
      {"ab+c", "ab"},
      {"ab*?cd", "cd"},
      {"xa{2}yz", "yz"},
      {"xa{2,}yz", "yz"},
      {"(ab)*cde", "cde"},
      {"caf\u00e9s?", "caf\u00e9"},
      {"\u00e9+x", "\u00e9"},
      {"x\u00e9?yz", "yz"},
      // Groups, classes and escapes split runs and add nothing.
      {"(foo|bar)bazz", "bazz"},
      {"x(?:a|b)yy", "yy"},
      {"(?P<n>a)bcd", "bcd"},
      {"[abc]xyz", "xyz"},
      {"[]x]yz", "yz"},
      {"[^]x]yz", "yz"},
      {"[[:alpha:]]+foo", "foo"},
      {"[\\]abc]de", "de"},
      {"(a[)]b)cd", "cd"},
      {"\\pLfoo", "foo"},
      {"\\p{Greek}bar", "bar"},
      {"\\bword\\b", "word"},
      {"a.bc", "bc"},
      {"a\\.b", "a.b"},
      {"x\\_y", "x_y"},
      {"a\\sbc", "bc"},
      // No literal: alternation at the top, flags, nothing plain, or
      // syntax left to RE2 alone.
      {"foo|bar", ""},
      {"(?i)needle", ""},
      {"needle(?i)x", ""},
      {"(?i:x)needle", ""},
      {"\\d+", ""},
      {".*", ""},
      {"", ""},
      {"[a-z]+", ""},
      {"\\Qa.b\\E", ""},
      {"(\\Q)\\E)abc", ""},
      {"a\\x41bc", ""},
      {"ab\\tcd", ""},
      {"a{,2}", ""},
      {"x{y", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RE2(c.pattern).ok()) << c.pattern;
    EXPECT_EQ(required_literal(c.pattern), c.literal) << c.pattern;
  }
}

}  // namespace
}  // namespace moxel::files::grep
