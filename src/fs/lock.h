#pragma once
// The daemon lock: at most one daemon per workspace, found by clients
// through `.moxel/daemon/lock`, a small indented JSON record
//
//   {
//     "pid": 4321,
//     "sock": "ws/.moxel/daemon/sock",
//     "session_id": "2025-06-01-123456-fierce-moon",
//     "started_at": "2025-06-01T12:34:56.123456789Z"
//   }
//
// with no line feed after the closing brace. It is a plain file with a
// liveness probe (signal 0 to "pid"), not an operating-system lock: a record
// whose process is gone is stale and may be replaced. A process that exists
// but may not be signalled (another user's) counts as alive; a link at the
// lock path that leads nowhere counts as no lock.
//
// Writers replace the file whole (temporary sibling `lock.tmp.<pid>`, made
// afresh and never opened through a link, then rename or link), so readers
// see no file, the old record or the new one.
// `acquire` holds an flock on the daemon directory across its check and its
// write, and links the new record into place only where no file is, so two
// daemons started at once cannot both win.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fs/session.h"
#include "util/codec.h"
#include "util/error.h"

namespace moxel::fs {

struct LockFile {
  std::uint32_t pid = 0;
  std::filesystem::path sock;
  std::string session_id;
  std::string started_at;

  static constexpr std::string_view kTypeName = "struct LockFile";
  static constexpr auto kFields = std::make_tuple(codec::field("pid", &LockFile::pid, codec::required),
                                                  codec::field("sock", &LockFile::sock, codec::required),
                                                  codec::field("session_id", &LockFile::session_id, codec::required),
                                                  codec::field("started_at", &LockFile::started_at, codec::required));

  static std::filesystem::path path(const WorkspacePaths& paths) { return paths.daemon_dir() / "lock"; }
  static std::filesystem::path sock_path(const WorkspacePaths& paths) { return paths.daemon_dir() / "sock"; }

  // No record when the file is missing; "read {}" or "parse {}" otherwise.
  static Result<std::optional<LockFile>> read(const WorkspacePaths& paths);
  // Replaces the lock file with this record (temporary file, then rename).
  Result<void> write(const WorkspacePaths& paths) const;
  // Deletes the lock file whatever it holds; a missing file is success.
  static Result<void> remove(const WorkspacePaths& paths);
  // The indented bytes of the file.
  Result<std::string> serialize() const;
};

// True when a process with this id exists: signal 0 succeeds or is refused
// for want of permission. 0 and ids beyond what pid_t holds are never alive
// (kill would address a group).
bool process_alive(std::uint32_t pid);

// Takes the lock for this process and returns the socket path to bind,
// cleared of anything there but a directory. Fails with "daemon already
// running (pid {}, sock {})" when a live daemon holds it, leaving every file
// untouched.
Result<std::filesystem::path> acquire(const WorkspacePaths& paths, std::string_view session_id);

// Removes the lock only while it still names this process; a lock that
// another daemon took over since is left alone.
Result<void> release(const WorkspacePaths& paths);

}  // namespace moxel::fs
