#pragma once
// Runs a coroutine to completion on a small thread pool, for tests. The
// coroutine keeps to one strand of the pool, as the daemon's do: the `||`
// races it awaits are not safe while their branches run on two threads at
// once. What it spawns on the pool itself still runs in parallel.

// g++ 12 misreads Asio's coroutine frame allocator when it inlines test
// lambdas (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>
#include <vector>

namespace moxel::testing {

template <class T>
T run_async(std::function<boost::asio::awaitable<T>()> body, int threads = 3) {
  boost::asio::io_context ctx;
  auto future = boost::asio::co_spawn(boost::asio::make_strand(ctx), body(), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  future.wait();
  ctx.stop();
  for (auto& t : pool) t.join();
  return future.get();
}

inline void run_async_void(std::function<boost::asio::awaitable<void>()> body, int threads = 3) {
  run_async<int>([&]() -> boost::asio::awaitable<int> {
    co_await body();
    co_return 0;
  }, threads);
}

}  // namespace moxel::testing
