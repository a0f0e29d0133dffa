#pragma once
// The session journal file: `.moxel/sessions/<id>/journal.jsonl`, one
// compact JSON `Entry` per line, each ending in a line feed. The file is
// only ever appended to, and every append is fully flushed to stable storage
// before it returns.
//
// Written as a stream that a crash may cut short (or leave a zero block in);
// read all at once. Neither side lets one damaged line cost the rest:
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

#include <filesystem>
#include <vector>

#include "fs/entry.h"
#include "fs/session.h"
#include "util/error.h"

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

// Every readable entry of the journal, in file order. Fails only when the
// file cannot be opened ("open journal {}") or read ("read line {} of {}").
Result<std::vector<Entry>> read_journal(const std::filesystem::path& path);

}  // namespace moxel::fs
