#pragma once
// The daemon's access token: the secret a client must show to open a
// session over TCP.
//
// The Unix socket is guarded by its directory's permissions, but the
// loopback TCP port is open to every local user; so, as notebook servers
// do, a WebSocket there is accepted only with the workspace's token. It is
// 32 bytes from the system's random source, written as 64 lower-case hex
// digits, and kept in
//
//   <root>/.moxel/daemon/token     the bare digits, no line feed, mode 0600
//
// where the user's own clients find it. It outlives the daemon, so that a
// page left open reconnects to the next start; deleting the file gives a
// new token at the next start. The file is replaced whole (the temporary
// sibling `token.tmp.<pid>`, made afresh, then a rename), so a reader sees
// the old token or the new one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/session.h"
#include "util/error.h"

namespace moxel::fs {

std::filesystem::path token_path(const WorkspacePaths& paths);

// A new token from the system's random source.
std::string new_access_token();

// Replaces the token file; fails with "write {}" or "rename {} -> {}".
Result<void> write_access_token(const WorkspacePaths& paths, std::string_view token);

// The token of the workspace's daemon, trimmed of white space; none when the
// file is missing or blank. Fails with "read {}".
Result<std::optional<std::string>> read_access_token(const WorkspacePaths& paths);

// The token a starting daemon uses: the stored one when the file is a
// regular file of the user's own, mode 0600, holding a token as
// `new_access_token` makes them; else a new one written in its place.
struct KeptToken {
  std::string token;
  std::optional<std::string> replaced;  // why a file that was there was not used
};
// Fails as `write_access_token` does.
Result<KeptToken> keep_access_token(const WorkspacePaths& paths);

// Whether `given` is `expected`, in a time that does not depend on where
// they first differ.
bool access_token_matches(std::string_view given, std::string_view expected);

}  // namespace moxel::fs
