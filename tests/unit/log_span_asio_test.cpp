/*
 * Checks that a coroutine spawned on an executor wrapped by with_span reads its span from
 * current_span after every timer resumption, though each resumption may run on any of the pool's
 * four threads. Handlers posted straight to the same pool must see no span.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "util/log_asio.h"

namespace moxel::log {
namespace {

namespace net = boost::asio;

TEST(SpanExecutor, CoroutineKeepsItsSpanAcrossResumptions) {
  net::thread_pool pool(4);
  const Span span("kernel.stdout");
  std::atomic<int> seen_elsewhere{0};
  auto task = [&]() -> net::awaitable<int> {
    int inside = 0;
    for (int i = 0; i < 50; ++i) {
      net::steady_timer timer(co_await net::this_coro::executor, std::chrono::microseconds(50));
      co_await timer.async_wait(net::use_awaitable);
      // Compares data pointers rather than text, so only the very span handed to with_span counts.
      if (current_span().data() == span.data()) ++inside;
    }
    co_return inside;
  };
  // Work on the same pool outside the task sees no span.
  for (int i = 0; i < 50; ++i) {
    net::post(pool, [&] {
      if (current_span()) ++seen_elsewhere;
    });
  }
  auto done = net::co_spawn(with_span(pool.get_executor(), span), task(), net::use_future);
  EXPECT_EQ(done.get(), 50);
  pool.join();
  EXPECT_EQ(seen_elsewhere.load(), 0);
  // The spawning thread must not have picked up the span through co_spawn or the future.
  EXPECT_FALSE(current_span());
}

}  // namespace
}  // namespace moxel::log
