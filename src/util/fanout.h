#pragma once
// Fan-out channel that never drops: every receiver gets every value sent
// after it was made, in send order, and a sender waits while a receiver's
// queue is full instead of overwriting what it has not read yet.
//
// It carries what must arrive whole (the kernel's envelopes on their way to
// a cell run). A slow receiver slows the senders down, and through them the
// producer: a pipe reader that waits reads no more, and the program writing
// into the pipe blocks as it would on a slow terminal. Unlike a broadcast,
// a receiver that stops reading therefore stops the senders; receivers are
// made only by those who read until they drop them.
//
// Each receiver's queue is bounded by a count and by a weight (the sum of
// the channel's `weigh` over the queued values); a queue that is empty
// always takes one value, however heavy, so that no value can block for
// ever. A value sent while no receiver exists is dropped (send says so); a
// receiver that goes away releases the senders waiting for it. The channel
// closes for a receiver once every sender is gone and its queue is empty.
// Safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "util/notify.h"

namespace moxel::fanout {

// What a receive gives besides a value.
struct Closed {};
struct Empty {};

template <class T>
using Received = std::variant<T, Closed>;
template <class T>
using TryReceived = std::variant<T, Closed, Empty>;

// How much one receiver's queue holds before senders wait.
struct Bound {
  std::size_t items = 1024;
  std::size_t weight = std::size_t{8} << 20;
};

namespace detail {

template <class T>
struct Queue {
  std::deque<T> values;
  std::size_t weight = 0;
};

template <class T>
struct Shared {
  Shared(Bound b, std::function<std::size_t(const T&)> w)
      : bound{std::max<std::size_t>(b.items, 1), b.weight}, weigh(std::move(w)) {}
  const Bound bound;
  const std::function<std::size_t(const T&)> weigh;

  std::mutex mutex;  // guards everything below
  std::vector<std::shared_ptr<Queue<T>>> queues;
  std::size_t senders = 1;
  std::size_t waiting_senders = 0;
  Notify data;  // a value queued, or the last sender gone
  Notify room;  // a queue drained while senders wait, or a receiver gone

  bool full(const Queue<T>& q, std::size_t weight) const {
    if (q.values.empty()) return false;
    return q.values.size() >= bound.items || q.weight + weight > bound.weight;
  }
  // Waiting senders are woken once a queue is down to half, so that they
  // refill it in one go instead of one value per wake-up.
  bool drained(const Queue<T>& q) const {
    return q.values.size() <= bound.items / 2 && q.weight <= bound.weight / 2;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(Bound bound, std::function<std::size_t(const T&)> weigh = {})
      : shared_(std::make_shared<detail::Shared<T>>(bound, std::move(weigh))) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender& operator=(const Sender&) = delete;
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&&) = delete;
  ~Sender() { release(); }

  // Queues the value for every current receiver, first waiting until each
  // has room; false when there is no receiver (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    auto shared = shared_;
    const std::size_t weight = shared->weigh ? shared->weigh(value) : 0;
    for (;;) {
      const auto ticket = shared->room.prepare();
      {
        std::unique_lock lock(shared->mutex);
        if (shared->queues.empty()) co_return false;
        const bool full = std::any_of(shared->queues.begin(), shared->queues.end(),
                                      [&](const auto& q) { return shared->full(*q, weight); });
        if (!full) {
          const std::size_t last = shared->queues.size() - 1;
          for (std::size_t i = 0; i < last; ++i) push(*shared->queues[i], T(value), weight);
          push(*shared->queues[last], std::move(value), weight);
          lock.unlock();
          shared->data.notify_waiters();
          co_return true;
        }
        ++shared->waiting_senders;
      }
      // Counted out again however the wait ends (a cancelled reader task).
      struct Unwait {
        detail::Shared<T>& s;
        ~Unwait() {
          std::lock_guard lock(s.mutex);
          --s.waiting_senders;
        }
      } unwait{*shared};
      co_await shared->room.wait(ticket);
    }
  }

  // A receiver of every value sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

 private:
  static void push(detail::Queue<T>& q, T value, std::size_t weight) {
    q.values.push_back(std::move(value));
    q.weight += weight;
  }
  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->data.notify_waiters();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), queue_(std::move(other.queue_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Takes the next value without waiting.
  TryReceived<T> try_recv() {
    bool wake_senders = false;
    TryReceived<T> got{Empty{}};
    {
      std::lock_guard lock(shared_->mutex);
      auto& q = *queue_;
      if (!q.values.empty()) {
        const std::size_t weight = shared_->weigh ? shared_->weigh(q.values.front()) : 0;
        got.template emplace<0>(std::move(q.values.front()));
        q.values.pop_front();
        q.weight -= weight;
        wake_senders = shared_->waiting_senders > 0 && shared_->drained(q);
      } else if (shared_->senders == 0) {
        got = Closed{};
      }
    }
    if (wake_senders) shared_->room.notify_waiters();
    return got;
  }

  // Waits until a receive would not wait, taking nothing. Safe to race
  // against other waits (`||`): losing the race loses no value.
  boost::asio::awaitable<void> ready() {
    auto shared = shared_;
    auto queue = queue_;
    for (;;) {
      const auto ticket = shared->data.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (!queue->values.empty() || shared->senders == 0) co_return;
      }
      co_await shared->data.wait(ticket);
    }
  }

  // Waits for the next value, or the close.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      auto got = try_recv();
      if (auto* value = std::get_if<0>(&got)) co_return Received<T>(std::in_place_index<0>, std::move(*value));
      if (std::holds_alternative<Closed>(got)) co_return Closed{};
      co_await ready();
    }
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared)
      : shared_(std::move(shared)), queue_(std::make_shared<detail::Queue<T>>()) {
    std::lock_guard lock(shared_->mutex);
    shared_->queues.push_back(queue_);
  }

  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->queues, queue_);
    }
    shared_->room.notify_waiters();
    shared_.reset();
    queue_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::shared_ptr<detail::Queue<T>> queue_;
};

}  // namespace moxel::fanout
