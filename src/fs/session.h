#pragma once
// The workspace's `.moxel` tree and session identifiers.
//
//   <root>/.moxel/sessions/<session id>/journal.jsonl, plan.md, snapshots/
//   <root>/.moxel/daemon/lock, sock, token, daemon.log, permissions.json
//
// Everything under `.moxel` is private to the user: directories 0700, files
// 0600 (util/fileio.h). Every path is derived from the root exactly as
// given: a relative root gives relative paths. Session ids look like 2025-06-01-123456-fierce-moon
// (UTC date and time, then an adjective and a noun picked by the clock).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.h"

namespace moxel::fs {

struct WorkspacePaths {
  std::filesystem::path root;

  std::filesystem::path moxel_dir() const { return root / ".moxel"; }
  std::filesystem::path sessions_dir() const { return root / ".moxel" / "sessions"; }
  std::filesystem::path daemon_dir() const { return root / ".moxel" / "daemon"; }
  std::filesystem::path session_dir(std::string_view id) const { return root / ".moxel" / "sessions" / id; }
};

// Creates .moxel, .moxel/sessions and .moxel/daemon (mode 0700), and the
// root itself when it is missing (an ordinary directory); existing
// directories are fine. Fails with "create {dir}".
Result<void> bootstrap(const WorkspacePaths& paths);

class SessionId {
 public:
  explicit SessionId(std::string text) : text_(std::move(text)) {}

  // A new identifier from the real-time clock.
  static Result<SessionId> new_now();
  // The identifier for a UTC time and a slug.
  static Result<SessionId> new_at(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string slug);
  // The adjective-noun slug for nanoseconds since the Unix epoch.
  static std::string slug_for(std::uint64_t unix_nanos);

  const std::string& text() const { return text_; }
  bool operator==(const SessionId&) const = default;

 private:
  std::string text_;
};

// A new session: its identifier, and its directory made (0700). Fails with
// "create session dir for {id}".
Result<SessionId> start_new_session(const WorkspacePaths& paths);

}  // namespace moxel::fs

// Displays the text alone: width, fill and alignment are ignored.
template <>
struct fmt::formatter<moxel::fs::SessionId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const moxel::fs::SessionId& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.text());
  }
};
