#include "fs/journal.h"

#include "util/json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  if (auto ec = make_private_dirs(dir)) return fail(os_error(fmt::format("create parent {}", dir.string()), ec));
  if (!UniqueFd(open_private(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC))) {
    return fail(os_error(errno).context(fmt::format("open journal {}", path.string())));
  }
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
  if (line.size() > kMaxLineBytes) {
    return fail(fmt::format("entry of {} bytes is longer than the journal's limit of {} bytes", line.size(),
                            kMaxLineBytes));
  }

  UniqueFd fd(open_private(path_, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno).context(fmt::format("open journal for append {}", path_.string())));
  // Appends take turns, across threads and processes alike.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(os_error(errno).context(fmt::format("lock journal {}", path_.string())));
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  off_t size = st.st_size;

  // A final line without a line feed is either a torn append (cut it off) or
  // a whole entry written by hand (start ours on a new line); one longer
  // than any line is damage, judged without reading it.
  if (auto tail_start = unterminated_tail_start(fd.get(), size)) {
    const auto tail_size = static_cast<std::size_t>(size - *tail_start);
    std::string tail;
    if (tail_size < kMaxLineBytes) tail.resize(tail_size);
    if (tail_size < kMaxLineBytes && pread_all(fd.get(), tail.data(), tail.size(), *tail_start) &&
        readable_line(tail)) {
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
  // Growing the list moves every entry so far. Once the first buffer is
  // read, its share of entries gives a guess for the whole file that saves
  // most of those moves; a guess from the size alone would reserve room for
  // millions of entries in a file that is mostly a zero block.
  std::size_t file_size = 0;
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0) file_size = static_cast<std::size_t>(st.st_size);
  bool guessed = false;
  std::string pending;  // bytes of the line being assembled
  bool oversized = false;  // the line being read passed the limit: its bytes are dropped
  std::vector<char> buf(1 << 20);
  std::size_t line_no = 0;

  auto skip = [&](std::string_view why) {
    log::event(log::Level::Warn, kTarget, "skipping unreadable journal line",
               {{"line", std::to_string(line_no)}, {"path", utf8::decode_lossy(path.native())},
                log::text("error", std::string(why))});
  };

  // Handles one line; `terminated` says whether a line feed ended it. A line
  // that cannot be read as an entry is skipped: the rest of the history is
  // still good, and the writer appends after it regardless.
  auto take_line = [&](std::string_view line, bool terminated) {
    ++line_no;
    if (terminated) {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // The JSON reader checks the UTF-8 of strings, and other non-ASCII bytes
    // are a syntax error, so the separate UTF-8 check only runs to name a
    // failure, or for lines that may be blank.
    const bool looks_like_json = !line.empty() && (line.front() == '{' || line.front() == '[');
    auto entry = looks_like_json ? decode_entry_text(line)
                                 : std::expected<Entry, json::DecodeError>(std::unexpect);
    if (!entry) {
      if (!utf8::is_valid(line)) return skip("stream did not contain valid UTF-8");
      if (utf8::trim(line).empty()) return;
      if (!looks_like_json) entry = decode_entry_text(line);
    }
    if (!entry) return skip(entry.error().text());
    entries.push_back(std::move(*entry));
  };
  auto skip_oversized = [&] {
    ++line_no;
    oversized = false;
    skip(fmt::format("line longer than {} bytes", kMaxLineBytes));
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
        if (!oversized && pending.size() + chunk.size() > kMaxLineBytes) {
          oversized = true;
          std::string().swap(pending);
        }
        if (!oversized) pending.append(chunk);
        break;
      }
      if (oversized || pending.size() + nl + 1 > kMaxLineBytes) {
        pending.clear();
        skip_oversized();
      } else if (pending.empty()) {
        take_line(chunk.substr(0, nl + 1), true);
      } else {
        pending.append(chunk.substr(0, nl + 1));
        take_line(pending, true);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (!guessed) {
      guessed = true;
      const auto read_so_far = static_cast<std::size_t>(n);
      if (file_size > read_so_far) {
        entries.reserve(std::min(file_size / 512, entries.size() * (file_size / read_so_far + 1)) + 1);
      }
    }
  }
  if (oversized) {
    skip_oversized();
  } else if (!pending.empty()) {
    // Most often an append that a crash cut short.
    take_line(pending, false);
  }
  return entries;
}

}  // namespace moxel::fs
