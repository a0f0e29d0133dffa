#include "files/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "files/paths.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::files {

namespace {
// The system's text for bytes that are not UTF-8.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The text without a character sequence that its last bytes begin but do
// not finish.
std::string_view without_partial_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}
}  // namespace

std::uint32_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

namespace read {

FileResult<ReadOutcome> execute(const std::filesystem::path& root, ReadCache& cache, std::string_view path,
                                std::optional<LineRange> range) {
  auto canonical = paths::canonicalize_within(root, path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const std::string& file = canonical->native();
  ReadOutcome out;
  out.path = paths::relative_display(root, *canonical);

  if (paths::is_blocked_read(out.path)) return refuse(FileErrorKind::PathBlocked, out.path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail_general(os_error(fmt::format("stat {}", file), errno));
  if (!S_ISREG(st.st_mode)) return refuse(FileErrorKind::NotRegular, out.path);
  const ModTime mtime = mod_time_of(st);

  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_general(os_error(fmt::format("open {}", file), errno));

  bool bad_text = false;
  std::uint64_t sum = 0;
  std::uint64_t number = 0;
  // Without a range, a line longer than the stop limit ends the read
  // whatever its length, so it is not held whole.
  const std::size_t max_line = range ? SIZE_MAX : static_cast<std::size_t>(kReadStopBytes);
  const int err = for_each_line(fd.get(), 8192, [&](std::string_view line, bool cut) {
    // A cut line may end inside a character; only whole ones are judged.
    if (!utf8::is_valid(cut ? without_partial_tail(line) : line)) {
      bad_text = true;
      return false;
    }
    ++number;
    if (range) {
      if (number >= range->start && number <= range->end) {
        if (out.returned_lines++ > 0) out.content += '\n';
        out.content.append(line);
      }
      return true;
    }
    sum += line.size();
    if (sum <= kReadKeepBytes) {
      if (out.returned_lines++ > 0) out.content += '\n';
      out.content.append(line);
    }
    return sum <= kReadStopBytes;
  }, max_line);
  fd.reset();
  if (err != 0) return fail_general(os_error(fmt::format("read {}", file), err));
  if (bad_text) return fail_general(Error(std::string(kInvalidUtf8)).context(fmt::format("read {}", file)));

  out.total_lines = number;
  if (range) {
    if (range->start == 0 || range->start > range->end) {
      return fail_general(Error(fmt::format(
          "invalid range: start={} end={} (both must be 1-indexed and start <= end)", range->start, range->end)));
    }
  } else {
    out.truncated = sum > kReadKeepBytes;
  }
  cache.record(*canonical, mtime);
  return out;
}

}  // namespace read
}  // namespace moxel::files
