/*
 * Tests glob matching, the directory walk and grep against temporary workspaces. GlobFixture
 * builds files at several depths, hidden names, the directories .git, node_modules and .venv, a
 * .gitignore naming b.txt and sub/ whose entries the expected matches still contain, a link to sub
 * and a dangling link; its glob helper also checks that each result echoes the pattern and is not
 * truncated. The Grep tests check the caps, the cutting of long lines and per-line semantics, and
 * compare grep with RE2 run over each line alone. A last test counts open descriptors around a
 * walk whose visitor throws.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "files/glob.h"
#include "files/grep.h"
#include "files/walk.h"
#include "support/temp_dir.h"
#include "util/utf8.h"

namespace moxel::files {
namespace {

namespace stdfs = std::filesystem;
using moxel::testing::TempDir;
using Paths = std::vector<std::string>;

class GlobFixture : public ::testing::Test {
 protected:
  GlobFixture() {
    // pkg/.git/e.py nests .git below the top level; the Patterns cases show glob still returns it,
    // while files under the top-level .git, node_modules and .venv never appear.
    for (const char* f : {"a.py", "b.txt", ".env", ".py", "sub/c.py", "sub/deep/d.py", ".git/config",
                          ".git/hook.py", "node_modules/x.py", ".venv/lib/site.py", "pkg/.git/e.py"}) {
      t_.write(f, "x");
    }
    t_.write(".gitignore", "b.txt\nsub/\n");
    stdfs::create_symlink(t_ / "sub", t_ / "link");
    stdfs::create_symlink(t_ / "nowhere", t_ / "dangling.py");
  }
  Paths glob(std::string_view pattern) {
    auto r = glob::execute(t_.path(), pattern);
    EXPECT_TRUE(r) << r.error().text();
    // On failure the helper records it and returns no paths, so the case comparison fails too.
    if (!r) return {};
    EXPECT_EQ(r->pattern, pattern);
    EXPECT_FALSE(r->truncated);
    return r->matches;
  }
  TempDir t_;
};

TEST_F(GlobFixture, Patterns) {
  struct Case {
    const char* pattern;
    Paths expected;
  } cases[] = {
      // Top level: files, links and hidden names, no directories.
      {"*", {".env", ".gitignore", ".py", "a.py", "b.txt", "dangling.py", "link"}},
      {"*.py", {".py", "a.py", "dangling.py"}},
      {"**/*.py", {".py", "a.py", "dangling.py", "pkg/.git/e.py", "sub/c.py", "sub/deep/d.py"}},
      {"sub/**", {"sub/c.py", "sub/deep/d.py"}},
      {"sub/**/d.py", {"sub/deep/d.py"}},
      {"sub/**/c.py", {"sub/c.py"}},
      {"/sub/*.py", {"sub/c.py"}},
      {"{,a}.py", {"a.py"}},
      {"{a,b}.*", {"a.py", "b.txt"}},
      {"?.py", {"a.py"}},
      {"[ab].*", {"a.py", "b.txt"}},
      {"[!a].*", {"b.txt"}},
      {"sub/*", {"sub/c.py"}},
      {"**", {".env", ".gitignore", ".py", "a.py", "b.txt", "dangling.py", "link", "pkg/.git/e.py", "sub/c.py",
              "sub/deep/d.py"}},
      {"s**/c.py", {"sub/c.py"}},  // "**" inside a component acts as "*"
      {"\\*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.pattern), c.expected) << c.pattern;
}

TEST_F(GlobFixture, WalkListsLinksWithoutFollowingThem) {
  // The walk reports the raw tree: the eight directories are sub, sub/deep, .git, node_modules,
  // .venv, .venv/lib, pkg and pkg/.git, and no path runs through a link.
  std::vector<std::pair<std::string, walk::EntryKind>> seen;
  walk::walk(t_.path().string(), [&](const walk::Entry& e) {
    seen.emplace_back(stdfs::path(e.path).lexically_relative(t_.path()).string(), e.kind);
    return true;
  });
  auto has = [&](const std::string& p, walk::EntryKind k) {
    return std::find(seen.begin(), seen.end(), std::pair{p, k}) != seen.end();
  };
  EXPECT_TRUE(has("link", walk::EntryKind::Symlink));
  EXPECT_TRUE(has("dangling.py", walk::EntryKind::Symlink));
  EXPECT_TRUE(has("sub", walk::EntryKind::Dir));
  EXPECT_TRUE(has(".git/config", walk::EntryKind::File));  // the walk itself skips nothing
  EXPECT_TRUE(has("sub/deep/d.py", walk::EntryKind::File));
  EXPECT_FALSE(has("link/c.py", walk::EntryKind::File));
  EXPECT_EQ(seen.size(), 22u);  // 12 files, 2 links, 8 directories

  // A start that is a file yields itself; returning false stops the walk.
  int calls = 0;
  EXPECT_TRUE(walk::walk((t_ / "a.py").string(), [&](const walk::Entry& e) {
    EXPECT_EQ(e.kind, walk::EntryKind::File);
    // The expression is always true, so the single call shows that a file start is visited just
    // once.
    return ++calls > 0;
  }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // calls reaches 3 and the visitor returns false, so the walk stops after three visits and
  // reports false.
  EXPECT_FALSE(walk::walk(t_.path().string(), [&](const walk::Entry&) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(GlobCompile, Errors) {
  TempDir t;
  // An unclosed class, an unclosed brace and a trailing backslash each fail to compile, reported
  // with the pattern.
  for (const char* bad : {"[ab", "{a,b", "a\\"}) {
    auto r = glob::execute(t.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().general()->message(), fmt::format("compile glob pattern `{}`", bad));
  }
  // An escaped "*" is literal, and a "]" right after "[" is a member, so "[]x]" takes "]" or "x".
  auto m = glob::Matcher::compile("a\\*b[]x]");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->matches("a*b]"));
  EXPECT_TRUE(m->matches("a*bx"));
  EXPECT_FALSE(m->matches("aXbx"));
  auto r = glob::Matcher::compile("x[a-c]/**");
  EXPECT_TRUE(r->matches("xb/q/r"));
  EXPECT_FALSE(r->matches("xb"));
  EXPECT_FALSE(r->matches("xd/q"));
}

TEST(GlobCap, ThousandKeptFurtherMatchTruncates) {
  for (int n : {1000, 1001}) {
    TempDir t;
    // The {:04} padding makes name order equal numeric order for the sortedness check.
    for (int i = 0; i < n; ++i) t.write(fmt::format("src/f{:04}.py", i), "");
    auto r = glob::execute(t.path(), "src/*.py");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->matches.size(), 1000u);
    // Exactly 1,000 matches fills the cap without truncation; a 1,001st match keeps 1,000 and sets
    // truncated.
    EXPECT_EQ(r->truncated, n == 1001);
    EXPECT_TRUE(std::is_sorted(r->matches.begin(), r->matches.end()));
  }
}

class Grep : public ::testing::Test {
 protected:
  GrepOutcome grep(std::string_view pattern, std::optional<std::string_view> path = std::nullopt) {
    auto r = grep::execute(t_.path(), pattern, path);
    EXPECT_TRUE(r) << r.error().text();
    // A failed search is recorded and yields an empty outcome.
    return r ? *r : GrepOutcome{};
  }
  static std::vector<std::pair<std::string, std::uint64_t>> where(const GrepOutcome& o) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& m : o.matches) out.emplace_back(m.path, m.line);
    return out;
  }
  TempDir t_;
};

// The same cap whichever way the lines are picked: by a literal, by a
// search over the block, or one by one.
TEST_F(Grep, CapOf200) {
  for (const char* pattern : {"hit", "(hit)", "(?i)hit"}) {
    for (int n : {199, 200, 201}) {
      std::string text;
      for (int i = 0; i < n; ++i) text += "hit\nmiss\n";
      t_.write("src/f.txt", text);
      auto o = grep(pattern);
      EXPECT_EQ(o.matches.size(), std::min(n, 200)) << n << pattern;
      EXPECT_EQ(o.truncated, n > 200) << n << pattern;
      EXPECT_EQ(o.matches.back().line, static_cast<std::uint64_t>(2 * std::min(n, 200) - 1)) << pattern;
    }
  }
}

TEST_F(Grep, LongLinesAreCutByCharacters) {
  std::string euros;
  // 150 multi-byte characters exceed 200 bytes but are only 150 characters, so that line stays
  // whole; the 201 'a's become 200 plus U+2026.
  for (int i = 0; i < 150; ++i) euros += "\u20ac";
  std::string cut201(201, 'a');
  t_.write("src/f.txt", std::string(200, 'a') + "\n" + cut201 + "\n" + euros + "\n");
  auto o = grep("a|\u20ac");
  ASSERT_EQ(o.matches.size(), 3u);
  EXPECT_EQ(o.matches[0].text, std::string(200, 'a'));
  EXPECT_EQ(o.matches[1].text, std::string(200, 'a') + "\u2026");
  EXPECT_EQ(o.matches[2].text, euros);
}

// Each line is tested alone, whatever the search does over a block.
TEST_F(Grep, LineSemantics) {
  t_.write("src/crlf.txt", "ax\r\nbx\r\nc\r\n");
  t_.write("src/lf.txt", "a\nb\nabc\nx abc\n  y\n");
  struct Case {
    const char* pattern;
    const char* scope;
    std::vector<std::pair<std::string, std::uint64_t>> expected;
  } cases[] = {
      {"x$", "src/crlf.txt", {{"src/crlf.txt", 1}, {"src/crlf.txt", 2}}},
      {"^b", "src/lf.txt", {{"src/lf.txt", 2}}},
      {"a\\s+b", "src/lf.txt", {}},
      {"a[^z]b", "src/lf.txt", {}},
      {"\\Aabc", "src/lf.txt", {{"src/lf.txt", 3}}},
      {"abc\\z", "src/lf.txt", {{"src/lf.txt", 3}, {"src/lf.txt", 4}}},
      {"^$", "src/lf.txt", {}},
      {"(?i)ABC", "src/lf.txt", {{"src/lf.txt", 3}, {"src/lf.txt", 4}}},
      {"y$", "src/lf.txt", {{"src/lf.txt", 5}}},
  };
  // \s, a negated class and "^$" never match a line break, \A and \z anchor to each line, and the
  // final line feed does not add an empty sixth line.
  for (const auto& c : cases) EXPECT_EQ(where(grep(c.pattern, c.scope)), c.expected) << c.pattern;
}

TEST_F(Grep, LineNumbersAcrossReadBlocks) {
  std::string text;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (int i = 1; i <= 60'000; ++i) {
    if (i % 7919 == 0) {
      text += "needle here\n";
      expected.emplace_back("src/big.txt", i);
    } else {
      text += fmt::format("line {} of filler text\n", i);
    }
  }
  text += "last needle";  // no final line feed
  expected.emplace_back("src/big.txt", 60'001);
  t_.write("src/big.txt", text);
  for (const char* pattern : {"needle", "(needle)", "(?i)needle"}) EXPECT_EQ(where(grep(pattern)), expected) << pattern;
}

TEST_F(Grep, InvalidUtf8EndsTheFile) {
  t_.write("src/half.txt", "match 1\nmatch 2\n\xff match 3\nmatch 4\n");
  t_.write("src/first.txt", "\xc3 match\nmatch\n");
  auto o = grep("match");
  // Hits are sorted so the comparison does not depend on the order in which files are searched.
  std::sort(o.matches.begin(), o.matches.end(), [](auto& a, auto& b) { return a.path < b.path || (a.path == b.path && a.line < b.line); });
  EXPECT_EQ(where(o), (std::vector<std::pair<std::string, std::uint64_t>>{{"src/half.txt", 1}, {"src/half.txt", 2}}));
}

// Lines picked by a byte search for the expression's literal, by a search
// over the block, or one by one, all give what testing every line alone
// gives: hits beside and across the literal, case folding, alternation,
// carriage returns, a literal across the first read block's end, binary
// files and invalid UTF-8 early and late.
TEST_F(Grep, AgreesWithTestingEachLineAlone) {
  std::map<std::string, std::string> files;
  files["src/mixed.txt"] =
      "needle_x needle_12(\nneedle_3 (\nNEEDLE_4(\nxx needle_5( needle_6(\nneedle_7(\r\n"
      "caf\u00e9 needle_8(\n\nneedle_\nab needle_9(abc\r\nneedle_10(";
  std::string big;
  // The loop stops at 600,000 bytes; filler lines are under 64 bytes, so the boundary branch runs
  // once, when the next line could cross byte 262,144.
  for (int i = 0; big.size() < 600'000; ++i) {
    if (big.size() + 64 > 262'144 && big.size() < 262'144) {
      // The padding puts the line feed at byte 262,139, so the next line starts at 262,140.
      big += std::string(262'144 - 5 - big.size(), 'f') + "\n";
      big += "needle_99( across\n";  // the literal starts 4 bytes before the block's end
    } else {
      big += i % 5000 == 0 ? fmt::format("x needle_{}(\n", i) : fmt::format("filler {} needle without\n", i);
    }
  }
  files["src/big.txt"] = big;
  static constexpr char kBinary[] = "needle_1(\nPK\x03\x04\x00\xff\xfe\x80\nneedle_2(\n";
  // sizeof counts the terminating NUL, hence the minus one; the explicit length keeps the embedded
  // \x00 at which a plain C string would end.
  files["src/binary.dat"] = std::string(kBinary, sizeof kBinary - 1);
  std::string late(100'000, 'a');
  for (std::size_t at = 99; at < late.size(); at += 100) late[at] = '\n';
  files["src/late_bad.txt"] = "needle_1(\n" + late + "\xc3(\nneedle_2(\n";
  files["src/first_bad.txt"] = "\xff needle_1(\nneedle_2(\n";
  for (const auto& [rel, text] : files) t_.write(rel, text);

  // Every line alone, up to the first one that is not UTF-8.
  using Found = std::vector<std::tuple<std::string, std::uint64_t, std::string>>;
  // The reference splits on line feeds, stops at the first line that is not valid UTF-8, drops one
  // trailing \r and partially matches; a final line feed ends the loop without an empty last line.
  auto each_line = [&](const RE2& re) {
    Found out;
    for (const auto& [rel, text] : files) {
      std::string_view rest = text;
      for (std::uint64_t n = 1; !rest.empty(); ++n) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!utf8::is_valid(line)) break;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (RE2::PartialMatch(line, re)) out.emplace_back(rel, n, std::string(line));
      }
    }
    return out;
  };
  auto by_place = [](const std::vector<GrepMatch>& matches) {
    Found out;
    for (const auto& m : matches) out.emplace_back(m.path, m.line, m.text);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The patterns cover anchors, \A and \z, flags for case, dot-all, ungreedy and non-multiline,
  // alternation and an empty-line match.
  for (const char* pattern :
       {"needle_[0-9]+\\(", "needle_\\d+\\($", "(?i)needle_\\d", "NEEDLE|needle_7", "needle_", "needle_\\d*\\(abc$",
        "x needle_", "^needle_", "e_9", "caf\u00e9 ", "\\(", "[a-z]+_\\d+\\(", "(needle)_\\d", "^$", "needle_99\\( across",
        "needle_1\\(\\z", "\\Aneedle_2", "ne+dle_1", "(?is)NEEDLE_1\\(", "(?U)needle_\\d+", "(?-m)^needle_",
        "(?s)needle_7.$"}) {
    SCOPED_TRACE(pattern);
    const RE2 re(pattern);
    ASSERT_TRUE(re.ok());
    const auto o = grep(pattern);
    EXPECT_FALSE(o.truncated);
    EXPECT_EQ(by_place(o.matches), each_line(re));
  }
  // Not merely agreeing on nothing.
  const auto across = static_cast<std::uint64_t>(std::count(big.begin(), big.begin() + 262'144, '\n')) + 1;
  // The needle line begins before byte 262,144 and ends after it, so its number is the count of
  // line feeds before that byte plus one.
  EXPECT_EQ(where(grep("needle_99\\(")), (std::vector<std::pair<std::string, std::uint64_t>>{{"src/big.txt", across}}));
  EXPECT_EQ(where(grep("needle_[12]\\(", "src/binary.dat")), (std::vector<std::pair<std::string, std::uint64_t>>{{"src/binary.dat", 1}}));
  EXPECT_EQ(where(grep("needle_[12]\\(", "src/late_bad.txt")), (std::vector<std::pair<std::string, std::uint64_t>>{{"src/late_bad.txt", 1}}));
}

// An unscoped search skips .git and node_modules and reports nothing through the alias.py link,
// but it does read the hidden .env.
TEST_F(Grep, Scopes) {
  t_.write("src/a.py", "token\n");
  t_.write("src/b.py", "token\n");
  t_.write(".git/config", "token\n");
  t_.write("node_modules/m.js", "token\n");
  t_.write(".env", "token\n");
  stdfs::create_symlink(t_ / "src/a.py", t_ / "alias.py");
  TempDir elsewhere;

  auto all = where(grep("token"));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::pair<std::string, std::uint64_t>>{{".env", 1}, {"src/a.py", 1}, {"src/b.py", 1}}));
  EXPECT_EQ(where(grep("token", "src/b.py")), (std::vector<std::pair<std::string, std::uint64_t>>{{"src/b.py", 1}}));
  EXPECT_TRUE(grep("token", ".git").matches.empty());

  auto missing = grep::execute(t_.path(), "token", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().file_error(), (FileError{FileErrorKind::NotFound, "nope"}));
  // A relative scope climbing out of the root is refused as PathNotAllowed rather than NotFound.
  auto escape = grep::execute(t_.path(), "token", "../" + elsewhere.path().filename().string());
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().file_error()->kind, FileErrorKind::PathNotAllowed);

  // The expression is compiled before the scope is even looked at.
  auto bad = grep::execute(t_.path(), "(", "nope");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().general(), nullptr);
  EXPECT_EQ(bad.error().general()->message(), "compile regex `(`");
}

}  // namespace
}  // namespace moxel::files

namespace moxel::files {
namespace {

int open_descriptors() {
  int n = 0;
  // F_GETFD succeeds only on an open descriptor, so this counts the open ones among 0 to 4095.
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// A visitor that fails (as an allocation may) deep in the tree leaves no
// directory open behind it.
TEST(Walk, AThrowingVisitorLeaksNoDescriptor) {
  moxel::testing::TempDir t;
  t.write("a/b/c/d.txt", "x");
  const int before = open_descriptors();
  EXPECT_THROW(walk::walk(t.path().string(),
                          [](const walk::Entry& e) {
                            if (e.path.ends_with("d.txt")) throw std::bad_alloc();
                            return true;
                          }),
               std::bad_alloc);
  // The exception is thrown three directories below the start; an equal count afterwards shows
  // that every directory opened on the way was closed.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace moxel::files
