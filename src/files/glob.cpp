/*
 * Compiles glob patterns into anchored RE2 expressions over raw bytes and uses them to list
 * workspace files. to_regex translates the pattern one byte at a time, Matcher::compile builds a
 * Latin-1 RE2 from the result, and execute walks the canonical root, testing each non-directory
 * entry's relative path. Blocked paths are skipped, at most kGlobCap matches are kept, and the
 * list is sorted only after the walk.
 */
#include "files/glob.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "files/paths.h"
#include "files/walk.h"
#include "util/os_error.h"

namespace moxel::files::glob {

namespace {

// Letters, digits and '_' pass as they are; every other byte becomes \xNN, so no RE2 metacharacter
// survives: '.' becomes \x2e.
void append_byte(std::string& out, unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
    out += static_cast<char>(c);
  } else {
    out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

Result<std::string> to_regex(std::string_view p) {
  std::string out;         // the expression outside braces
  std::vector<std::string> alts;  // alternatives of the open brace group
  bool in_brace = false;
  // Inside braces output goes to the last alternative, which each ',' starts anew.
  auto sink = [&]() -> std::string& { return in_brace ? alts.back() : out; };

  for (std::size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '*': {
        const bool doubled = i + 1 < p.size() && p[i + 1] == '*';
        const bool at_start = i == 0 || p[i - 1] == '/';
        const bool at_end = i + 2 >= p.size() || p[i + 2] == '/';
        if (doubled && !in_brace && at_start && at_end) {
          if (i + 2 >= p.size()) {
            sink() += ".*";  // "**" alone, or a trailing "/**" after its "/"
            i += 1;
          } else {
            sink() += "(?:.*/)?";  // a leading "**/", or "/**/" after its "/"
            i += 2;
          }
        } else {
          sink() += "[^/]*";
          if (doubled) i += 1;  // "**" inside a component acts as "*"
        }
        break;
      }
      case '?':
        sink() += "[^/]";
        break;
      case '[': {
        std::size_t j = i + 1;
        const bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
        if (negated) ++j;
        // A negated class also excludes '/', so it never crosses components.
        std::string cls = negated ? "[^/" : "[";
        bool first = true;
        bool closed = false;
        for (; j < p.size(); ++j) {
          // A ']' right after the opening bracket (or after '!' or '^') is a member, not the end
          // of the class.
          if (p[j] == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // A '-' becomes a range only with an item before it and a byte other than ']' after it;
          // otherwise it is escaped as a literal.
          if (p[j] == '-' && j + 1 < p.size() && p[j + 1] != ']' && cls.size() > (negated ? 3u : 1u)) {
            cls += '-';
            continue;
          }
          cls += fmt::format("\\x{:02x}", static_cast<unsigned char>(p[j]));
        }
        if (!closed) return fail("unclosed character class; missing ']'");
        sink() += cls + "]";
        i = j;
        break;
      }
      case '{':
        if (in_brace) return fail("nested alternate groups are not allowed");
        in_brace = true;
        alts.assign(1, std::string());
        break;
      case '}':
        if (!in_brace) {
          append_byte(sink(), c);
          break;
        }
        in_brace = false;
        {
          std::string group = "(?:";
          bool any = false;
          for (const auto& a : alts) {
            if (a.empty()) continue;  // an empty alternative is dropped
            if (any) group += '|';
            group += a;
            any = true;
          }
          // Example: "*.{c,h}" gives [^/]*\x2e(?:c|h); if every alternative is empty the group is
          // (?:), which matches the empty string.
          out += group + ")";
        }
        break;
      case ',':
        if (in_brace) {
          alts.emplace_back();
        } else {
          append_byte(sink(), c);
        }
        break;
      case '\\':
        if (i + 1 >= p.size()) return fail("dangling '\\'");
        append_byte(sink(), static_cast<unsigned char>(p[++i]));
        break;
      case '/':
        sink() += '/';
        break;
      default:
        append_byte(sink(), c);
    }
  }
  if (in_brace) return fail("unclosed alternate group; missing '}'");
  return out;
}

Result<Matcher> Matcher::compile(std::string_view pattern) {
  auto expr = to_regex(pattern);
  if (!expr) return fail(std::move(expr.error()));
  RE2::Options opts;
  // dot_nl lets ".*" span newlines inside names, and the Latin-1 encoding makes each \xNN match
  // exactly one byte.
  opts.set_encoding(RE2::Options::EncodingLatin1);  // byte-wise, like the relative texts
  opts.set_dot_nl(true);
  opts.set_log_errors(false);
  // The shared pointer lets copies of a Matcher share one compiled RE2.
  auto re = std::make_shared<const RE2>(*expr, opts);
  if (!re->ok()) return fail(re->error());
  Matcher m;
  m.re_ = std::move(re);
  return m;
}

bool Matcher::matches(std::string_view relative) const { return RE2::FullMatch(relative, *re_); }

FileResult<GlobOutcome> execute(const std::filesystem::path& root, std::string_view pattern) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    return fail_general(os_error(fmt::format("canonicalize {}", root.string()), errno));
  }
  const std::string canon_root = buf;
  std::string_view body = pattern;
  if (body.starts_with('/')) body.remove_prefix(1);
  auto matcher = Matcher::compile(body);
  if (!matcher) return fail_general(std::move(matcher.error()).context(fmt::format("compile glob pattern `{}`", pattern)));

  GlobOutcome out{.pattern = std::string(pattern)};
  walk::walk(canon_root, [&](const walk::Entry& e) {
    if (e.kind == walk::EntryKind::Dir) return true;
    std::string rel = paths::relative_to_canonical(canon_root, e.path);
    if (paths::is_blocked_read(rel) || !matcher->matches(rel)) return true;
    // A match found beyond the cap sets truncated and returns false to stop the walk; which
    // matches were kept follows walk order, not sorted order.
    if (out.matches.size() >= kGlobCap) {
      out.truncated = true;
      return false;
    }
    out.matches.push_back(std::move(rel));
    return true;
  });
  std::stable_sort(out.matches.begin(), out.matches.end());
  return out;
}

}  // namespace moxel::files::glob
