#include "files/grep.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "files/grep_literal.h"
#include "files/paths.h"
#include "files/walk.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files::grep {

namespace {

constexpr std::size_t kBlock = 256 * 1024;
// Bytes are checked for UTF-8 only as far as a candidate line needs, but
// for the whole lines within the first bytes of each block of a file that
// fills more than one: a large binary file then ends in its first block
// instead of being searched through.
constexpr std::size_t kEagerCheck = 4096;

// Offset of the first byte that does not begin a valid UTF-8 sequence, or
// the size when all of `s` is valid. ASCII runs are skipped a word at a time.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 16 <= n) {
      std::uint64_t w[2];
      std::memcpy(w, s.data() + i, 16);
      if (((w[0] | w[1]) & 0x8080808080808080ull) == 0) {
        i += 16;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8::valid_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Position of the last `c` in s[0, n), or null (memrchr is not POSIX).
const char* last_of(const char* s, char c, std::size_t n) {
  while (n > 0) {
    if (s[--n] == c) return s + n;
  }
  return nullptr;
}

// Line feeds in `s`, counted a word at a time.
std::uint64_t count_lines(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7f7f7f7f7f7f7f7full;
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t x = w ^ (kOnes * '\n');  // zero bytes where w had a line feed
    // High bit set exactly in the zero bytes of x.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    n += ((zero >> 7) * kOnes) >> 56;
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

// Offset just past the line feed that ends the line holding `from`, or the
// size when the line runs to the end.
std::size_t line_end(std::string_view region, std::size_t from) {
  const void* nl = std::memchr(region.data() + from, '\n', region.size() - from);
  return nl == nullptr ? region.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - region.data()) + 1;
}

// Offset of the start of the line holding `at`, looking back no further
// than `floor` (itself a line start).
std::size_t line_start(std::string_view region, std::size_t floor, std::size_t at) {
  const char* nl = last_of(region.data() + floor, '\n', at - floor);
  return nl == nullptr ? floor : static_cast<std::size_t>(nl - region.data()) + 1;
}

// How a file's search goes on after one block of it.
enum class Next { Block, File, Stop };

class Searcher {
 public:
  // `literal`, when not empty, is held by every line that can match;
  // `block_re`, when set, is the expression in multi-line form.
  Searcher(const RE2& line_re, const RE2* block_re, std::string literal, GrepOutcome& out)
      : line_re_(line_re), block_re_(block_re), literal_(std::move(literal)), out_(out) {}

  // Searches one open file; false once the cap is reached.
  bool search_file(int fd, const std::string& rel) {
    rel_ = &rel;
    line_no_ = 0;
    std::size_t len = 0;  // bytes pending in buf_ (a line that spans reads)
    bool eof = false;
    while (!eof) {
      // A whole block is read before it is searched, so that a file that
      // fits in one is searched in one go, its end known.
      if (cap_ - len < kBlock) grow(len + kBlock);
      const std::size_t want = len + kBlock;
      while (len < want && !eof) {
        const ssize_t n = ::read(fd, buf_.get() + len, want - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // a read error ends this file quietly
        len += static_cast<std::size_t>(n);
        eof = n == 0;
      }

      std::size_t whole;  // bytes up to and including the last line feed
      if (eof) {
        whole = len;
      } else {
        const char* last = last_of(buf_.get(), '\n', len);
        if (last == nullptr) continue;
        whole = static_cast<std::size_t>(last - buf_.get()) + 1;
      }
      std::string_view region(buf_.get(), whole);
      std::size_t checked = 0;
      bool bad_head = false;
      if (!eof) {
        // The lines before an invalid byte are searched, the rest of the
        // file is not.
        checked = line_start(region, 0, std::min(region.size(), kEagerCheck));
        const std::size_t bad = first_invalid_utf8(region.substr(0, checked));
        if (bad < checked) {
          region = region.substr(0, line_start(region, 0, bad));
          checked = region.size();
          bad_head = true;
        }
      }
      switch (search_region(region, checked, !eof && !bad_head)) {
        case Next::Stop: return false;
        case Next::File: return true;
        case Next::Block: break;
      }
      if (bad_head) return true;
      std::memmove(buf_.get(), buf_.get() + whole, len - whole);
      len -= whole;
    }
    return true;
  }

 private:
  // `region` holds whole lines, each ended by a line feed but for a last
  // one at the end of the file; its first `checked` bytes are valid UTF-8.
  Next search_region(std::string_view region, std::size_t checked, bool more_follows) {
    const Mode mode = block_re_ != nullptr && !std::memchr(region.data(), '\r', region.size()) ? Mode::Block
                      : !literal_.empty()                                                        ? Mode::Literal
                                                                                                 : Mode::Lines;
    std::size_t pos = 0;              // a line start; nothing before it is left to test
    std::uint64_t lines = line_no_;   // lines before `pos`
    while (pos < region.size()) {
      std::size_t from;  // the start of the next line worth testing
      if (!next_candidate(mode, region, pos, from)) break;
      const std::size_t to = line_end(region, from);
      lines += count_lines(region.substr(pos, from - pos)) + 1;
      pos = to;
      // A line is only reached when every byte before its end is UTF-8.
      if (to > checked) {
        if (first_invalid_utf8(region.substr(checked, to - checked)) < to - checked) return Next::File;
        checked = to;
      }
      std::string_view line = region.substr(from, to - from);
      if (line.ends_with('\n')) {
        line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
      }
      if (!line_re_.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0)) continue;
      // Truncated means a match was left out, so the search stops at the
      // first match beyond the cap, not on reaching it.
      if (out_.matches.size() >= kGrepCap) {
        out_.truncated = true;
        return Next::Stop;
      }
      out_.matches.push_back(GrepMatch{*rel_, lines, utf8::cut_chars(line, kGrepLineChars)});
    }
    if (more_follows) line_no_ = lines + count_lines(region.substr(pos));
    return Next::Block;
  }

  // Which lines are worth testing alone: those where the multi-line
  // expression finds a match's start, searched from the first line that
  // holds the literal; those that hold the literal; or all.
  enum class Mode { Block, Literal, Lines };

  // Sets `from` to the start of the first line at or after `pos` worth
  // testing; false when none is.
  bool next_candidate(Mode mode, std::string_view region, std::size_t pos, std::size_t& from) const {
    std::size_t at = pos;
    if (mode != Mode::Lines && !literal_.empty()) {
      const void* hit = ::memmem(region.data() + pos, region.size() - pos, literal_.data(), literal_.size());
      if (hit == nullptr) return false;
      at = static_cast<std::size_t>(static_cast<const char*>(hit) - region.data());
    }
    if (mode == Mode::Block) {
      // Lines that hold the literal but do not match cost one pass of the
      // expression, not one search each.
      const std::size_t start = line_start(region, pos, at);
      const re2::StringPiece rest(region.data() + start, region.size() - start);
      re2::StringPiece hit;
      if (!block_re_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &hit, 1)) return false;
      at = static_cast<std::size_t>(hit.data() - region.data());
    }
    // A match of the empty last "line" after the final line feed is none.
    if (at == region.size()) return false;
    from = line_start(region, pos, at);
    return true;
  }

  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, need);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (cap_ > 0) std::memcpy(bigger.get(), buf_.get(), cap_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }

  const RE2& line_re_;
  const RE2* const block_re_;
  const std::string literal_;
  GrepOutcome& out_;
  const std::string* rel_ = nullptr;
  std::uint64_t line_no_ = 0;  // lines of the file before the current block
  // The read buffer; not a std::string, so growing it zeroes nothing.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
};

// Whether a search over many lines at once, with multi-line anchors, finds
// every line that matches alone: not when the expression anchors at the
// whole text's start or end, or clears a flag (multi-line among them).
// Setting flags is harmless: a match within one line stays a match.
bool block_search_is_exact(std::string_view pattern) {
  constexpr auto kNone = std::string_view::npos;
  if (pattern.find("\\A") != kNone || pattern.find("\\z") != kNone) return false;
  for (auto at = pattern.find("(?"); at != kNone; at = pattern.find("(?", at + 2)) {
    const auto flags = pattern.substr(at + 2, pattern.find_first_of(":)", at + 2) - (at + 2));
    if (flags.find('-') != kNone) return false;
  }
  return true;
}

}  // namespace

FileResult<GrepOutcome> execute(const std::filesystem::path& root, std::string_view pattern,
                                std::optional<std::string_view> path) {
  // The expression is compiled before anything touches the file system.
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 line_re(pattern, opts);
  if (!line_re.ok()) {
    return fail_general(Error(line_re.error()).context(fmt::format("compile regex `{}`", pattern)));
  }
  std::unique_ptr<RE2> block_re;
  if (block_search_is_exact(pattern)) {
    block_re = std::make_unique<RE2>("(?m)(?:" + std::string(pattern) + ")", opts);
    if (!block_re->ok()) block_re.reset();
  }

  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    return fail_general(os_error(fmt::format("canonicalize {}", root.string()), errno));
  }
  const std::string canon_root = buf;
  std::string scope = canon_root;
  if (path) {
    auto resolved = paths::canonicalize_within(canon_root, *path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    scope = resolved->native();
  }
  struct stat st;
  // Named as the caller wrote it: the resolved path would tell the model
  // service where the workspace lies.
  if (::stat(scope.c_str(), &st) != 0) return refuse(FileErrorKind::NotFound, path ? std::string(*path) : ".");

  GrepOutcome out;
  out.pattern = std::string(pattern);
  Searcher searcher(line_re, block_re.get(), required_literal(pattern), out);
  walk::walk(scope, [&](const walk::Entry& e) {
    if (e.kind != walk::EntryKind::File) return true;
    const std::string rel = paths::relative_to_canonical(canon_root, e.path);
    if (paths::is_blocked_read(rel)) return true;
    const UniqueFd fd(::openat(e.dir_fd, e.name.data(), O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    return searcher.search_file(fd.get(), rel);
  });
  return out;
}

}  // namespace moxel::files::grep
