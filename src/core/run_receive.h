#pragma once
// The receive loop shared by cell and script runs: takes the run's envelopes
// from its channel, sends its output out in batches, and hands control back
// when the run finished, its channel closed, its deadline passed or a stop
// was asked for. The caller decides what each of those means and may call
// again (a script keeps receiving after it was told to stop).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/run_output.h"
#include "util/fanout.h"
#include "util/notify.h"

namespace moxel::core {

// What one try at the channel gave.
struct Took {
  enum class What { Value, Finished, Closed, Empty };
  What what = What::Empty;
};

// A run's channel, whatever its kind: `take` receives one envelope without
// waiting and hands a value to the run (which says whether it finished the
// run); `ready` waits until `take` would not give Empty.
struct RunSource {
  std::function<Took()> take;
  std::function<boost::asio::awaitable<void>()> ready;
};

namespace detail {
inline Took took_other(const fanout::Closed&) { return {Took::What::Closed}; }
inline Took took_other(const fanout::Empty&) { return {Took::What::Empty}; }
}  // namespace detail

// Adapts a fan-out receiver; `on_value(T&)` gives true when the value ends
// the run. The receiver must outlive the source.
template <class Rx, class OnValue>
RunSource run_source(Rx& rx, OnValue on_value) {
  auto take = [&rx, on_value = std::move(on_value)]() mutable -> Took {
    auto got = rx.try_recv();
    using Value = std::variant_alternative_t<0, decltype(got)>;
    return std::visit(
        [&](auto& x) -> Took {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Value>) {
            return {on_value(x) ? Took::What::Finished : Took::What::Value};
          } else {
            return detail::took_other(x);
          }
        },
        got);
  };
  return RunSource{std::move(take), [&rx] { return rx.ready(); }};
}

// A stop the loop watches for: asked once `notify` fired after `ticket`, or
// once `flag` (set before `notify` fires) is up. Without a notifier there is
// nothing to stop for. An eager stop is looked at before every receive, so
// that a busy channel cannot hold it off; any other is seen by idle waits.
struct RunStop {
  const Notify* notify = nullptr;
  Notify::Ticket ticket = 0;
  const std::atomic<bool>* flag = nullptr;
  bool eager = false;

  bool asked() const { return notify && ((flag && flag->load()) || notify->notified_since(ticket)); }
};

enum class ReceiveEnd { Finished, Closed, DeadlinePassed, StopAsked };

// Receives until one of the ends above. Batches whose flush time came are
// emitted before the deadline is looked at.
boost::asio::awaitable<ReceiveEnd> receive_run(RunSource& source, RunOutput& output,
                                               const std::function<void(RunOutput::Batch)>& emit,
                                               std::optional<std::chrono::steady_clock::time_point> deadline,
                                               const RunStop& stop);

}  // namespace moxel::core
