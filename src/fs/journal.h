#pragma once
// The session journal file: `.moxel/sessions/<id>/journal.jsonl`, one
// compact JSON `Entry` per line, each ending in a line feed. The file is
// only ever appended to, and every append is fully flushed to stable storage
// before it returns.
//
// Written as a stream that a crash may cut short (or leave a zero block in);
// read all at once, or one entry at a time where the history is only passed
// on (a client's replay), so that no reader holds the whole file. Neither side lets one damaged line cost the rest:
// - the reader skips any line that is not a readable entry (a torn or
//   zeroed line, invalid UTF-8, a line longer than kMaxLineBytes) with a
//   warning naming its line number, and returns every other entry;
// - the writer, before appending, cuts off a final line that has no line
//   feed and does not parse, so the new entry starts on a line of its own;
//   and when its own write or flush fails it truncates the file back to its
//   size before the append.
// Neither holds more than kMaxLineBytes of one line in memory.
// Appends hold an flock on the file, so appends from several threads or
// processes never interleave. The reader takes no lock.
//
// The reader also accepts CRLF line ends, blank (white-space only) lines,
// a last line without a line feed, and entries in the array form.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/entry.h"
#include "fs/session.h"
#include "util/error.h"
#include "util/fd.h"

namespace moxel::fs {

// The longest line the journal holds, line feed included. Far above any
// entry a session makes (and above what a client connection accepts in one
// message); a line longer than this is damage, and the reader skips it
// without holding it in memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class JournalWriter {
 public:
  explicit JournalWriter(std::filesystem::path path) : path_(std::move(path)) {}

  // Creates the session directory and an empty journal if missing; an
  // existing journal is left as it is.
  static Result<JournalWriter> for_session(const WorkspacePaths& paths, const SessionId& id);

  // Appends one entry as one line and flushes it to stable storage; gives
  // the line's length. An entry whose line would pass kMaxLineBytes is
  // refused.
  Result<std::size_t> append(const Entry& entry) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads the journal one entry at a time, as far as the file reached when it
// was opened: what is appended later is not read (an append under way then
// is left for whoever follows the journal live). Holds one read buffer and
// at most one line.
class JournalReader {
 public:
  // Fails when the file cannot be opened ("open journal {}").
  static Result<JournalReader> open(const std::filesystem::path& path);

  // The next readable entry, or none at the end. Unreadable lines are
  // skipped with a warning; fails only when reading fails ("read line {} of
  // {}").
  Result<std::optional<Entry>> next();

  // The bytes it reads: the file's size when opened.
  std::uint64_t size() const { return limit_; }
  // The bytes of the file taken so far (up to the line being read).
  std::uint64_t position() const { return consumed_ - (end_ - begin_) - pending_.size(); }

  JournalReader(JournalReader&&) noexcept = default;
  JournalReader& operator=(JournalReader&&) noexcept = default;

 private:
  JournalReader(std::filesystem::path path, UniqueFd fd, std::uint64_t limit);
  // One line; the entry when it is one, else none (and a warning when it is
  // not blank).
  std::optional<Entry> take_line(std::string_view line, bool terminated);
  void skip(std::string_view why) const;
  // The end of what it reads: the last line, unless it is still being
  // written.
  std::optional<Entry> take_last();

  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint64_t limit_ = 0;
  std::uint64_t consumed_ = 0;  // bytes read from the file so far
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;  // what is not yet taken of buf_
  std::string pending_;  // the start of a line that continues past buf_
  bool oversized_ = false;  // the line being read passed the limit: its bytes are dropped
  bool done_ = false;
  std::size_t line_no_ = 0;
};

// Every readable entry of the journal, in file order. Fails only when the
// file cannot be opened ("open journal {}") or read ("read line {} of {}").
Result<std::vector<Entry>> read_journal(const std::filesystem::path& path);

}  // namespace moxel::fs
