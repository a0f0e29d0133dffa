/*
 * Drives one run's receive loop: it drains the channel without waiting, emits output batches once
 * their flush time comes, and otherwise waits on whichever comes first of channel readiness, the
 * next flush or deadline, and a stop notice, then returns why it ended.
 */
#include "core/run_receive.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "util/task.h"

namespace moxel::core {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The earlier of two optional instants; none only when both are none, so (none, t) gives t.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

net::awaitable<ReceiveEnd> receive_run(RunSource& source, RunOutput& output,
                                       const std::function<void(RunOutput::Batch)>& emit,
                                       std::optional<Clock::time_point> deadline, const RunStop& stop) {
  for (;;) {
    // An eager stop is checked before each take, so it wins even while values keep arriving.
    if (stop.eager && stop.asked()) co_return ReceiveEnd::StopAsked;
    const Took took = source.take();
    switch (took.what) {
      // The value already went to the run inside take, so the loop takes again at once; timers are
      // looked at only when the channel runs dry.
      case Took::What::Value: continue;
      case Took::What::Finished: co_return ReceiveEnd::Finished;
      case Took::What::Closed: co_return ReceiveEnd::Closed;
      case Took::What::Empty: break;
    }
    const auto now = Clock::now();
    // Flushing before the deadline check lets due output still go out: with both at t=100 and now
    // 105, the batch is emitted and only the next empty pass returns DeadlinePassed.
    if (const auto flush_at = output.flush_deadline(); flush_at && now >= *flush_at) {
      output.flush(emit);
      continue;
    }
    if (deadline && now >= *deadline) co_return ReceiveEnd::DeadlinePassed;

    // Awaitables are named locals (see util/task.h).
    const auto wake = earliest(deadline, output.flush_deadline());
    auto ready = source.ready();
    if (stop.notify) {
      auto stopped = stop.notify->wait(stop.ticket);
      if (wake) {
        auto sleep = sleep_until(*wake);
        auto race = std::move(ready) || std::move(sleep) || std::move(stopped);
        const auto won = co_await std::move(race);
        // Index 2 is `stopped`, the third operand; readiness or the timer just loops back to take
        // again.
        if (won.index() == 2) co_return ReceiveEnd::StopAsked;
      } else {
        auto race = std::move(ready) || std::move(stopped);
        const auto won = co_await std::move(race);
        if (won.index() == 1) co_return ReceiveEnd::StopAsked;
      }
    } else if (wake) {
      auto sleep = sleep_until(*wake);
      auto race = std::move(ready) || std::move(sleep);
      // Which side won does not matter, because the next pass checks the channel, the flush time
      // and the deadline again.
      co_await std::move(race);
    } else {
      co_await std::move(ready);
    }
  }
}

}  // namespace moxel::core
