#pragma once
// Finding the workspace's daemon, starting one when none runs, and stopping
// a daemon that this client started.
//
// A started daemon is this program run as `daemon --workspace <ws>` with the
// forwarded options, its output appended to `.moxel/daemon/daemon.log`, in a
// process group of its own (a terminal hang-up must not take it down). It is
// ready once the lock file names a live process and its socket exists. The
// client watches its exit, so a stopped daemon counts as gone at once rather
// than lingering as a zombie that still answers the liveness probe; its pid
// stays reserved until the `DaemonChild` is dropped, so that the signal
// handlers (tui/signals.h) can stop it by pid without reaching another
// process.
//
// Only a daemon remembered in a `DaemonChild` is ever stopped, and only
// while the lock file still names it; a daemon found running, or reached
// with --addr, is left alone.
//
// With --addr the client shows the daemon's access token (fs/token.h):
// MOXEL_TOKEN when it is set, else the token file of the workspace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tui/args.h"
#include "util/error.h"
#include "util/socket_addr.h"

namespace moxel {
class ChildExit;
}

namespace moxel::tui::spawn {

struct TcpEndpoint {
  SocketAddr addr;
  std::string token;  // the daemon's access token; empty when none was found
};
struct UdsEndpoint {
  std::filesystem::path path;
};
using DaemonEndpoint = std::variant<TcpEndpoint, UdsEndpoint>;

class DaemonChild {
 public:
  DaemonChild(std::filesystem::path workspace, std::uint32_t pid, std::shared_ptr<ChildExit> exit);
  DaemonChild(DaemonChild&&) noexcept;
  DaemonChild& operator=(DaemonChild&&) = delete;
  // Stops the daemon with a 2-second grace unless that was done already.
  ~DaemonChild();

  std::uint32_t pid() const { return pid_; }
  bool shut_down() const { return shut_down_; }

  // SIGINT while the lock file still names the daemon, SIGKILL once the
  // grace is over; blocks until it is gone or killed. Never fails.
  void shutdown(std::chrono::milliseconds grace);
  // Never stop this daemon: it is not ours.
  void disown();

 private:
  void stop(std::chrono::milliseconds grace);
  bool gone() const;
  bool signal(int sig) const;

  std::filesystem::path workspace_;
  std::uint32_t pid_;
  std::shared_ptr<ChildExit> exit_;  // set when pid_ is our own child
  bool shut_down_ = false;
};

// `sock` when it is absolute, else joined to the workspace.
std::filesystem::path resolve_sock_path(const std::filesystem::path& workspace, const std::filesystem::path& sock);

// The arguments a started daemon gets, after the program itself.
std::vector<std::string> daemon_args(const std::filesystem::path& workspace, const TuiCliArgs& args);

// Starts a daemon and waits (up to 8 s) until it is ready.
Result<DaemonChild> spawn_daemon(const std::filesystem::path& workspace, const TuiCliArgs& args);

// The access token for --addr: MOXEL_TOKEN when set, else the workspace's
// token file; empty when there is neither. Fails with "read {}".
Result<std::string> access_token_for(const std::filesystem::path& workspace);

struct Resolved {
  DaemonEndpoint endpoint;
  std::optional<DaemonChild> child;  // only for a daemon started here
};
Result<Resolved> resolve_or_spawn(const std::filesystem::path& workspace, const TuiCliArgs& args);

// The last `n` lines of a log text, joined with "\n".
std::string log_tail(std::string_view text, std::size_t n);

}  // namespace moxel::tui::spawn
