#pragma once
// Bounded multi-producer queue with one receiver.
//
// Senders wait while `capacity` values are queued. The queue closes for the
// receiver once every sender is gone and it is empty; sends fail once the
// receiver is gone. Safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "util/notify.h"

namespace moxel::mpsc {

namespace detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mutex;  // guards the queue and the counts
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  Notify changed;  // any push, pop, or side going away
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone.
  boost::asio::awaitable<bool> send(T value) {
    auto shared = shared_;
    if (!shared) co_return false;
    for (;;) {
      const auto ticket = shared->changed.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (shared->receiver_gone) co_return false;
        if (shared->queue.size() < shared->capacity) {
          shared->queue.push_back(std::move(value));
          break;
        }
      }
      co_await shared->changed.wait(ticket);
    }
    shared->changed.notify_waiters();
    co_return true;
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

  // Completes once the receiver is gone (a producer waiting on something
  // else can race this to notice that nobody listens any more).
  boost::asio::awaitable<void> closed() const {
    auto shared = shared_;
    if (!shared) co_return;
    for (;;) {
      const auto ticket = shared->changed.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (shared->receiver_gone) co_return;
      }
      co_await shared->changed.wait(ticket);
    }
  }

 private:
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
    }
    shared_->changed.notify_waiters();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() { close(); }

  // The next value, or nothing once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto shared = shared_;
    for (;;) {
      const auto ticket = shared->changed.prepare();
      std::unique_lock lock(shared->mutex);
      if (!shared->queue.empty()) {
        std::optional<T> v(std::move(shared->queue.front()));
        shared->queue.pop_front();
        lock.unlock();
        shared->changed.notify_waiters();  // room for a waiting sender
        co_return v;
      }
      if (shared->senders == 0) co_return std::nullopt;
      lock.unlock();
      co_await shared->changed.wait(ticket);
    }
  }

  // The next queued value, without waiting.
  std::optional<T> try_recv() {
    std::optional<T> v;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->queue.empty()) return v;
      v.emplace(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
    }
    shared_->changed.notify_waiters();
    return v;
  }

  // True once every sender is gone and nothing is queued.
  bool exhausted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.empty() && shared_->senders == 0;
  }

  // Waits until a value is queued or every sender is gone, taking nothing:
  // unlike recv, it can lose a race (`||`) without losing a value.
  boost::asio::awaitable<void> ready() {
    auto shared = shared_;
    for (;;) {
      const auto ticket = shared->changed.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (!shared->queue.empty() || shared->senders == 0) co_return;
      }
      co_await shared->changed.wait(ticket);
    }
  }

  // Like ready, but also ends once `other` is notified after `ticket`.
  boost::asio::awaitable<void> ready_or(const Notify& other, Notify::Ticket ticket) {
    auto shared = shared_;
    for (;;) {
      const auto mine = shared->changed.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (!shared->queue.empty() || shared->senders == 0) co_return;
      }
      if (other.notified_since(ticket)) co_return;
      co_await Notify::wait_either(shared->changed, mine, other, ticket);
    }
  }

  // Refuses further sends; queued values can still be taken.
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    shared_->changed.notify_waiters();
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace moxel::mpsc
