#include "tui/run.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include "tui/client.h"
#include "tui/event_loop.h"
#include "tui/signals.h"
#include "tui/spawn.h"
#include "util/os_error.h"

namespace moxel::tui {

namespace net = boost::asio;

namespace {

// Connection, loop and teardown on one strand: the WebSocket allows one
// read and one write at a time, never from two threads at once.
net::awaitable<Result<void>> connect_and_serve(spawn::DaemonEndpoint endpoint, bool no_color) {
  auto conn = co_await client::Connection::open(co_await net::this_coro::executor, endpoint);
  // A client told to quit while it connected leaves as a quit does.
  if (!conn && signals::quit_signal() != 0) co_return Result<void>{};
  if (!conn) co_return fail(conn.error().context("connect to daemon (auto-spawn may have failed; check daemon.log)"));
  co_return co_await run_event_loop(**conn, no_color);
}

}  // namespace

net::awaitable<Result<void>> run(TuiCliArgs args) {
  std::filesystem::path workspace;
  if (args.workspace) {
    workspace = *args.workspace;
  } else {
    std::error_code ec;
    workspace = std::filesystem::current_path(ec);
    if (ec) co_return fail(os_error(ec));
  }
  // Absolute from here on: a daemon started here records its socket from
  // the workspace it is given, and the lock's relative socket paths are
  // taken from the workspace too.
  if (workspace.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(workspace, ec);
    if (!ec) workspace = std::move(absolute);
  }

  // The start-up installed the quit signals' handlers before this runs.
  // Told to quit before a daemon was started: nothing to stop.
  if (signals::quit_signal() != 0) co_return Result<void>{};
  auto resolved = spawn::resolve_or_spawn(workspace, args);
  // Told to quit meanwhile: whatever went wrong, the client was leaving.
  if (!resolved && signals::quit_signal() != 0) co_return Result<void>{};
  if (!resolved) co_return fail(resolved.error());
  std::optional<spawn::DaemonChild> child = std::move(resolved->child);
  // A daemon started here is connected to even so: once it has answered, it
  // surely handles the SIGINT that stops it. One found running is left be.
  if (signals::quit_signal() != 0 && !child) co_return Result<void>{};

  auto strand = net::make_strand(co_await net::this_coro::executor);
  Result<void> result =
      co_await net::co_spawn(strand, connect_and_serve(std::move(resolved->endpoint), args.no_color), net::use_awaitable);
  if (child) child->shutdown(std::chrono::seconds(2));
  co_return result;
}

}  // namespace moxel::tui
