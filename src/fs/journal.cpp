#include "fs/journal.h"

#include "util/json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::fs {

namespace {

constexpr std::string_view kTarget = "moxel::fs::journal";

bool pread_all(int fd, char* buf, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Offset where the file's last line begins, when that line has no line
// feed; nullopt when the file is empty or ends with one.
std::optional<off_t> unterminated_tail_start(int fd, off_t size) {
  if (size == 0) return std::nullopt;
  char last = 0;
  if (!pread_all(fd, &last, 1, size - 1) || last == '\n') return std::nullopt;
  char buf[65536];
  off_t end = size;
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const auto len = static_cast<std::size_t>(end - start);
    if (!pread_all(fd, buf, len, start)) return std::nullopt;
    for (std::size_t i = len; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

// True when the text is a line the reader would accept.
bool readable_line(std::string_view line) {
  if (!utf8::is_valid(line)) return false;
  if (utf8::trim(line).empty()) return true;
  return decode_entry_text(line).has_value();
}

}  // namespace

Result<JournalWriter> JournalWriter::for_session(const WorkspacePaths& paths, const SessionId& id) {
  const auto dir = paths.session_dir(id.text());
  const auto path = dir / "journal.jsonl";
  if (auto ec = create_dirs(dir)) return fail(os_error(fmt::format("create parent {}", dir.string()), ec));
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno).context(fmt::format("open journal {}", path.string())));
  ::close(fd);
  return JournalWriter(path);
}

Result<void> JournalWriter::append(const Entry& entry) const {
  std::string line;
  line.reserve(128);
  line += encode_entry(entry);
  // The reader stops at 127 levels; a deeper line would make the journal
  // unreadable from there on, so it is refused here instead.
  if (json::nesting_depth(line) > static_cast<std::size_t>(json::kMaxDepth)) {
    return fail(fmt::format("entry nested deeper than {} levels cannot be journalled", json::kMaxDepth));
  }
  line += '\n';

  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(os_error(errno).context(fmt::format("open journal for append {}", path_.string())));
  // Appends take turns, across threads and processes alike.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error(errno).context(fmt::format("lock journal {}", path_.string())));
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  off_t size = st.st_size;

  // A final line without a line feed is either a torn append (cut it off) or
  // a whole entry written by hand (start ours on a new line).
  if (auto tail_start = unterminated_tail_start(fd.get(), size)) {
    std::string tail(static_cast<std::size_t>(size - *tail_start), '\0');
    if (pread_all(fd.get(), tail.data(), tail.size(), *tail_start) && readable_line(tail)) {
      line.insert(line.begin(), '\n');
    } else {
      log::event(log::Level::Warn, kTarget, "cutting torn final journal line",
                 {{"path", utf8::decode_lossy(path_.native())}, {"bytes", std::to_string(size - *tail_start)}});
      if (::ftruncate(fd.get(), *tail_start) != 0) return fail(os_error(errno));
      size = *tail_start;
    }
  }

  // On any failure below the file goes back to `size`: no half entry stays.
  auto roll_back = [&](Error error) -> Result<void> {
    if (::ftruncate(fd.get(), size) == 0) (void)full_flush(fd.get());
    return fail(std::move(error));
  };

  if (const int err = write_all(fd.get(), line)) return roll_back(os_error(err));
  if (const int err = full_flush(fd.get())) {
    return roll_back(os_error(fmt::format("sync journal {}", path_.string()), err));
  }
  return {};
}

Result<std::vector<Entry>> read_journal(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno).context(fmt::format("open journal {}", path.string())));

  std::vector<Entry> entries;
  // Growing the list moves every entry so far; a guess from the file size
  // (few lines are under 512 bytes) saves most of those moves.
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0) entries.reserve(static_cast<std::size_t>(st.st_size) / 512 + 1);
  std::string pending;  // bytes of the line being assembled
  std::vector<char> buf(1 << 20);
  std::size_t line_no = 0;

  // Handles one line; `terminated` says whether a line feed ended it.
  auto take_line = [&](std::string_view line, bool terminated) -> Result<void> {
    ++line_no;
    if (terminated) {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const bool torn_candidate = !terminated;
    // The JSON reader checks the UTF-8 of strings, and other non-ASCII bytes
    // are a syntax error, so the separate UTF-8 check only runs to name a
    // failure, or for lines that may be blank.
    const bool looks_like_json = !line.empty() && (line.front() == '{' || line.front() == '[');
    auto entry = looks_like_json ? decode_entry_text(line)
                                 : std::expected<Entry, json::DecodeError>(std::unexpect);
    if (!entry) {
      if (!utf8::is_valid(line)) {
        if (torn_candidate) return fail("torn");
        return fail(Error("stream did not contain valid UTF-8").context(
            fmt::format("read line {} of {}", line_no, path.string())));
      }
      if (utf8::trim(line).empty()) return {};
      if (!looks_like_json) entry = decode_entry_text(line);
    }
    if (!entry) {
      if (torn_candidate) return fail("torn");
      return fail(Error(entry.error().text()).context(fmt::format("parse line {} of {}", line_no, path.string())));
    }
    entries.push_back(std::move(*entry));
    return {};
  };

  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno).context(fmt::format("read line {} of {}", line_no + 1, path.string())));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      Result<void> r;
      if (pending.empty()) {
        r = take_line(chunk.substr(0, nl + 1), true);
      } else {
        pending.append(chunk.substr(0, nl + 1));
        r = take_line(pending, true);
        pending.clear();
      }
      if (!r) return fail(r.error());
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) {
    if (auto r = take_line(pending, false); !r) {
      // A crash mid-append leaves an unterminated line that does not parse:
      // everything before it is still good.
      log::event(log::Level::Warn, kTarget, "skipping torn final journal line",
                 {{"line", std::to_string(line_no)}, {"path", utf8::decode_lossy(path.native())}});
    }
  }
  return entries;
}

}  // namespace moxel::fs
