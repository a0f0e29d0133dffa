#pragma once
// The session journal file: `.moxel/sessions/<id>/journal.jsonl`, one
// compact JSON `Entry` per line, each ending in a line feed. The file is
// only ever appended to, and every append is fully flushed to stable storage
// before it returns.
//
// Written as a stream that a crash may cut short; read all at once. Both
// sides repair a torn tail instead of refusing the whole file:
// - the reader skips a final line that has no line feed and does not parse,
//   with a warning;
// - the writer, before appending, cuts such a line off, so the new entry
//   starts on a line of its own; and when its own write or flush fails it
//   truncates the file back to its size before the append.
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

class JournalWriter {
 public:
  explicit JournalWriter(std::filesystem::path path) : path_(std::move(path)) {}

  // Creates the session directory and an empty journal if missing; an
  // existing journal is left as it is.
  static Result<JournalWriter> for_session(const WorkspacePaths& paths, const SessionId& id);

  // Appends one entry as one line and flushes it to stable storage.
  Result<void> append(const Entry& entry) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every entry of the journal, in file order; the first bad line fails the
// read ("parse line {} of {}"), except a torn final line, which is skipped.
Result<std::vector<Entry>> read_journal(const std::filesystem::path& path);

}  // namespace moxel::fs
