/*
 * Checks Runtime::block_on on both the multi-threaded and the current-thread run time. It must
 * hand back a task's success and its failure. It must turn an exception thrown inside the
 * coroutine into an error. It must keep working after handlers posted to its context throw.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime.h"

namespace moxel {
namespace {

namespace net = boost::asio;

// Waits 1 ms on a timer bound to the coroutine's own executor, so block_on must really drive the
// run time before the result comes back.
net::awaitable<Result<void>> wait_then(bool ok) {
  net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(net::use_awaitable);
  if (!ok) co_return fail("task failed");
  co_return Result<void>{};
}

// Throws instead of returning a failure; block_on must catch it and keep the error's chain, outer
// context first.
net::awaitable<Result<void>> throws() {
  throw ErrorException(Error("inner").context("outer"));
  co_return Result<void>{};
}

TEST(Runtime, BlockOnReturnsTheTaskResult) {
  for (bool multi : {true, false}) {
    auto rt = multi ? Runtime::multi_threaded(2) : Runtime::current_thread();
    ASSERT_TRUE(rt.has_value());
    EXPECT_TRUE((*rt)->block_on(wait_then(true)).has_value());
    auto failed = (*rt)->block_on(wait_then(false));
    // The current-thread run time runs again after a task has ended.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "task failed");
    auto thrown = (*rt)->block_on(throws());
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().chain(), (std::vector<std::string>{"outer", "inner"}));
    (*rt)->shutdown();
  }
}

// A handler that throws costs the worker that ran it nothing but the
// handler: the run time goes on.
TEST(Runtime, ExceptionInAHandlerDoesNotEndTheRunTime) {
  for (bool multi : {true, false}) {
    auto rt = multi ? Runtime::multi_threaded(2) : Runtime::current_thread();
    ASSERT_TRUE(rt.has_value());
    // Four throwing handlers outnumber the two workers of the multi-threaded run time.
    for (int i = 0; i < 4; ++i) net::post((*rt)->context(), [] { throw std::runtime_error("stray"); });
    EXPECT_TRUE((*rt)->block_on(wait_then(true)).has_value());
    EXPECT_TRUE((*rt)->block_on(wait_then(true)).has_value());
    (*rt)->shutdown();
  }
}

}  // namespace
}  // namespace moxel
