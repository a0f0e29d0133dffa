// The waits of the terminal client's shutdown, each alone: none may depend on
// the terminal or the daemon still being there.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async_test_support.h"
#include "support/temp_dir.h"
#include "tui/client.h"
#include "tui/signals.h"
#include "util/child_process.h"
#include "util/notify.h"

namespace moxel::tui {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// A hang-up that arrives while the client's strand is busy ending the loop:
// its wake-up is already queued when the watch is stopped, and must not
// leave the watch waiting for yet another signal (which would keep the
// client, and every later signal, for ever).
bool watch_ends_with_a_wake_up_queued_at_its_stop() {
  return testing::run_async<bool>([]() -> net::awaitable<bool> {
    const auto ex = co_await net::this_coro::executor;
    std::atomic<int> quits = 0;
    auto watch = signals::SignalWatch::start(ex, {[&] { ++quits; }, [] {}});
    co_await sleep_for(100ms);  // the watch waits
    ::kill(::getpid(), SIGHUP);
    // The strand stays busy: the wake-up waits in its queue.
    std::this_thread::sleep_for(300ms);
    watch->stop();
    const bool ended = co_await watch->ended(Clock::now() + 5s);
    co_return ended;
  });
}

TEST(TuiExitDeathTest, SignalWatchEndsWithAWakeUpQueuedAtItsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(watch_ends_with_a_wake_up_queued_at_its_stop() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

// A second signal while the client leaves ends it at once, and the daemon it
// started gets what the grace would have given it; a hang-up after a hang-up
// is one closing terminal, not a second signal.
struct SecondSignalCase {
  int first, second;
  bool daemon_had_sigint;
  int client_killed_by;  // 0: it goes on
  int daemon_gets;       // 0: nothing
};

TEST(TuiExitDeathTest, ASecondSignalEndsTheClientAtOnceAndStopsItsDaemon) {
  // Forked at the statement, so that the parent's stand-in daemon is the one signalled.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& c : {SecondSignalCase{SIGTERM, SIGTERM, false, SIGTERM, SIGINT},
                        SecondSignalCase{SIGHUP, SIGINT, true, SIGINT, SIGKILL},
                        SecondSignalCase{SIGHUP, SIGHUP, false, 0, 0}}) {
    SCOPED_TRACE(fmt::format("{} then {}", c.first, c.second));
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.env = Environment::inherited();
    o.stdin_mode = SpawnOptions::Stdin::Null;
    o.stdout_mode = SpawnOptions::Output::Inherit;
    o.stderr_mode = SpawnOptions::Output::Inherit;
    auto daemon = ChildProcess::spawn(o);
    ASSERT_TRUE(daemon.has_value());
    const pid_t pid = daemon->pid();
    const auto client = [&] {
      if (!signals::install()) std::_Exit(3);
      signals::watch_daemon(pid);
      if (c.daemon_had_sigint) signals::daemon_interrupted(pid);
      ::kill(::getpid(), c.first);  // delivered before kill returns: one thread
      if (signals::quit_signal() != c.first) std::_Exit(4);
      ::kill(::getpid(), c.second);
      std::_Exit(0);
    };
    if (c.client_killed_by != 0) {
      EXPECT_EXIT(client(), ::testing::KilledBySignal(c.client_killed_by), "");
    } else {
      EXPECT_EXIT(client(), ::testing::ExitedWithCode(0), "");
    }
    if (c.daemon_gets != 0) {
      const auto status = daemon->exit()->wait_blocking();
      EXPECT_TRUE(status.signaled());
      EXPECT_EQ(status.signal(), c.daemon_gets);
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(daemon->exit()->status().has_value());
    }
  }
}

// A daemon that completes the WebSocket handshake and then neither reads
// nor closes: frozen, or too busy shutting down to answer.
struct SilentPeer {
  testing::TempDir dir;
  std::string path = (dir.path() / "sock").string();
  std::optional<net::local::stream_protocol::acceptor> acceptor;
  std::optional<websocket::stream<net::local::stream_protocol::socket>> held;

  net::awaitable<void> serve_one() {
    auto socket = co_await acceptor->async_accept(net::use_awaitable);
    held.emplace(std::move(socket));
    co_await held->async_accept(net::use_awaitable);
  }
};

TEST(TuiExit, ClosingAConnectionToASilentPeerEndsItsReadToo) {
  const auto took = testing::run_async<Clock::duration>([]() -> net::awaitable<Clock::duration> {
    const auto ex = co_await net::this_coro::executor;
    SilentPeer peer;
    peer.acceptor.emplace(ex, net::local::stream_protocol::endpoint(peer.path));
    net::co_spawn(ex, peer.serve_one(), net::detached);
    const spawn::DaemonEndpoint endpoint = spawn::UdsEndpoint{peer.path};  // named locals (see util/task.h)
    auto conn = co_await client::Connection::open(ex, endpoint);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return Clock::duration::zero();

    // The frame reader's read is outstanding while the loop closes.
    bool read_done = false;
    Notify read_ended;
    net::co_spawn(ex, (*conn)->read(), [&](std::exception_ptr, client::Incoming) {
      read_done = true;
      read_ended.notify_waiters();
    });
    co_await sleep_for(50ms);
    const auto t0 = Clock::now();
    auto closed = co_await (*conn)->close();
    EXPECT_FALSE(closed.has_value());
    EXPECT_TRUE(co_await read_ended.wait_until([&] { return read_done; }, Clock::now() + 10s));
    co_return Clock::now() - t0;
  });
  // A generous bound, well under the five seconds of the opening handshake's limit.
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace moxel::tui
