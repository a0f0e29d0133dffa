#include "files/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/paths.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files {

namespace {
// The system's text for bytes that are not UTF-8.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
}  // namespace

std::uint32_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

namespace read {

FileResult<ReadOutcome> execute(const std::filesystem::path& root, ReadCache& cache, std::string_view path,
                                std::optional<LineRange> range) {
  auto located = paths::locate(root, path);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::filesystem::path& canonical = located->canonical;
  const std::string& file = canonical.native();
  ReadOutcome out;
  out.path = paths::relative_to_canonical(located->root_path, file);

  if (paths::is_blocked_read(out.path)) return refuse(FileErrorKind::PathBlocked, out.path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.path);

  // What is read is what the descriptor reached below the root, judged again:
  // the name may lead elsewhere by now. O_NONBLOCK: a fifo put in its place
  // must not hang the open.
  auto fd = beneath::open(located->root.get(), located->below, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail_general(os_error(fmt::format("open {}", file), fd.error()));
  if (::fstat(fd->get(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.path);
  const ModTime mtime = mod_time_of(st);

  bool bad_text = false;
  std::uint64_t sum = 0;     // line text seen (whole read) or kept (ranged read)
  std::uint64_t number = 0;  // lines counted
  bool in_line = false;      // earlier pieces of the current line were seen
  bool keep = false;         // ranged: the current line is in range and still fits
  bool full = false;         // ranged: a line in range did not fit; none more is kept
  std::string line;          // ranged: the pieces of a long line that may be kept
  auto keep_line = [&](std::string_view text) {
    if (out.returned_lines++ > 0) out.content += '\n';
    out.content.append(text);
  };
  // Lines come in pieces of at most kReadStopBytes, so neither kind of read
  // holds a longer line.
  const int err = for_each_line(fd->get(), 8192, [&](std::string_view piece, bool more) {
    if (!utf8::is_valid(piece)) {
      bad_text = true;
      return false;
    }
    const bool first = !in_line;
    in_line = more;
    if (first) ++number;
    if (range) {
      // The whole file is read to count its lines and check its text; the
      // kept lines are the longest run in range that fits the limit.
      if (first) {
        keep = !full && number >= range->start && number <= range->end;
        line.clear();
      }
      if (!keep) return true;
      if (sum + line.size() + piece.size() > kReadRangeKeepBytes) {
        keep = false;
        full = true;
        std::string().swap(line);
        return true;
      }
      if (first && !more) {
        keep_line(piece);
        sum += piece.size();
      } else {
        line.append(piece);
        if (!more) {
          keep_line(line);
          sum += line.size();
        }
      }
      return true;
    }
    // A line of several pieces is longer than the stop limit, so it is never
    // kept and ends the read.
    sum += piece.size();
    if (first && !more && sum <= kReadKeepBytes) keep_line(piece);
    return sum <= kReadStopBytes;
  }, static_cast<std::size_t>(kReadStopBytes));
  fd->reset();
  if (err != 0) return fail_general(os_error(fmt::format("read {}", file), err));
  if (bad_text) return fail_general(Error(std::string(kInvalidUtf8)).context(fmt::format("read {}", file)));

  out.total_lines = number;
  if (range) {
    if (range->start == 0 || range->start > range->end) {
      return fail_general(Error(fmt::format(
          "invalid range: start={} end={} (both must be 1-indexed and start <= end)", range->start, range->end)));
    }
    out.truncated = full;
  } else {
    out.truncated = sum > kReadKeepBytes;
  }
  cache.record(canonical, mtime);
  return out;
}

}  // namespace read
}  // namespace moxel::files
