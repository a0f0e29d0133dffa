#include "files/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "files/paths.h"
#include "files/walk.h"
#include "util/fd.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files::grep {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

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

class Searcher {
 public:
  Searcher(const RE2& line_re, const RE2* block_re, GrepOutcome& out)
      : line_re_(line_re), block_re_(block_re), out_(out) {}

  // Searches one open file; false once the cap is reached.
  bool search_file(int fd, const std::string& rel) {
    rel_ = &rel;
    line_no_ = 0;
    std::size_t len = 0;  // bytes pending in buf_ (a line that spans reads)
    bool eof = false;
    while (!eof) {
      if (cap_ - len < kBlock) grow(len + kBlock);
      ssize_t n;
      do {
        n = ::read(fd, buf_.get() + len, kBlock);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return true;  // a read error ends this file quietly
      len += static_cast<std::size_t>(n);
      eof = n == 0;

      std::size_t whole;  // bytes up to and including the last line feed
      if (eof) {
        whole = len;
      } else {
        const char* last = last_of(buf_.get(), '\n', len);
        if (last == nullptr) continue;
        whole = static_cast<std::size_t>(last - buf_.get()) + 1;
      }
      std::string_view region(buf_.get(), whole);
      const std::size_t bad = first_invalid_utf8(region);
      bool stop_file = false;
      if (bad < region.size()) {
        // Keep the lines before the one holding the bad byte, then stop.
        const char* nl = last_of(region.data(), '\n', bad);
        region = region.substr(0, nl == nullptr ? 0 : static_cast<std::size_t>(nl - region.data()) + 1);
        stop_file = true;
      }
      if (!search_region(region, eof && !stop_file)) return false;
      if (stop_file) return true;
      std::memmove(buf_.get(), buf_.get() + whole, len - whole);
      len -= whole;
    }
    return true;
  }

 private:
  // `region` holds whole lines, each ended by a line feed, except a final
  // unterminated line when `last` is set.
  bool search_region(std::string_view region, bool last) {
    if (region.empty()) return true;
    const bool fast = block_re_ != nullptr && std::memchr(region.data(), '\r', region.size()) == nullptr;
    if (!fast) return scan_lines(region, 0, region.size());

    std::size_t pos = 0;            // start of the next line to consider
    std::uint64_t first_line = line_no_;  // number of lines before `pos`
    re2::StringPiece hit;
    while (pos < region.size()) {
      const re2::StringPiece rest(region.data() + pos, region.size() - pos);
      if (!block_re_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &hit, 1)) break;
      // The line holding the start of the match is the only candidate.
      const std::size_t at = static_cast<std::size_t>(hit.data() - region.data());
      std::size_t line_start = pos;
      if (at > pos) {
        const char* nl = last_of(region.data() + pos, '\n', at - pos);
        if (nl != nullptr) line_start = static_cast<std::size_t>(nl - region.data()) + 1;
      }
      first_line += count_lines(region.substr(pos, line_start - pos));
      line_no_ = first_line;
      const std::size_t line_end = next_line_end(region, line_start);
      if (!scan_lines(region, line_start, line_end)) return false;
      first_line = line_no_;
      pos = line_end;
    }
    line_no_ = first_line;
    if (pos < region.size()) {
      line_no_ += count_lines(region.substr(pos));
      if (last && region.back() != '\n') ++line_no_;
    }
    return true;
  }

  // Tests each line of region[from, to) alone.
  bool scan_lines(std::string_view region, std::size_t from, std::size_t to) {
    while (from < to) {
      const std::size_t end = next_line_end(region, from);
      std::string_view line = region.substr(from, end - from);
      const bool ended = !line.empty() && line.back() == '\n';
      if (ended) {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      }
      ++line_no_;
      if (RE2::PartialMatch(line, line_re_)) {
        // Truncated means a match was left out, so the search stops at the
        // first match beyond the cap, not on reaching it.
        if (out_.matches.size() >= kGrepCap) {
          out_.truncated = true;
          return false;
        }
        out_.matches.push_back(GrepMatch{*rel_, line_no_, utf8::cut_chars(line, kGrepLineChars)});
      }
      from = end;
    }
    return true;
  }

  static std::size_t next_line_end(std::string_view region, std::size_t from) {
    const void* nl = std::memchr(region.data() + from, '\n', region.size() - from);
    return nl == nullptr ? region.size() : static_cast<const char*>(nl) - region.data() + 1;
  }

  // Line feeds in `s`, counted a word at a time.
  static std::uint64_t count_lines(std::string_view s) {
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

  const RE2& line_re_;
  const RE2* block_re_;
  GrepOutcome& out_;
  const std::string* rel_ = nullptr;
  std::uint64_t line_no_ = 0;
  // The read buffer; not a std::string, so growing it zeroes nothing.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;

  void grow(std::size_t need) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, need);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (cap_ > 0) std::memcpy(bigger.get(), buf_.get(), cap_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
};

// Whether a search over many lines at once, with multi-line anchors, finds
// every line that matches alone: not when the expression sets its own flags
// or anchors at the whole text's start or end.
bool block_search_is_exact(std::string_view pattern) {
  return pattern.find("(?") == std::string_view::npos && pattern.find("\\A") == std::string_view::npos &&
         pattern.find("\\z") == std::string_view::npos;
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

  GrepOutcome out{.pattern = std::string(pattern)};
  Searcher searcher(line_re, block_re.get(), out);
  walk::walk(scope, [&](const walk::Entry& e) {
    if (e.kind != walk::EntryKind::File) return true;
    const std::string rel = paths::relative_to_canonical(canon_root, e.path);
    if (paths::is_blocked_read(rel)) return true;
    const UniqueFd fd(::open(std::string(e.path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    return searcher.search_file(fd.get(), rel);
  });
  return out;
}

}  // namespace moxel::files::grep
