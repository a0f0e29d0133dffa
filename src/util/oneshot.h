#pragma once
// One-shot channel: one value from one sender to one receiver.
//
// The sender can tell that the receiver is gone (a question nobody waits
// for any more); the receiver learns that the sender went away without
// sending (an answer that will never come). Safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "util/notify.h"

namespace moxel::oneshot {

namespace detail {
template <class T>
struct Shared {
  std::mutex mutex;  // guards the three fields below
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notify notify;  // wakes the receiver, and senders waiting for it to go
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Hands the value over; gives it back when the receiver is gone.
  std::optional<T> send(T value) {
    if (!shared_) return value;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) return value;
      shared_->value = std::move(value);
      shared_->sender_gone = true;
    }
    shared_->notify.notify_waiters();
    shared_.reset();
    return std::nullopt;
  }

  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

  // Completes once the receiver is gone.
  boost::asio::awaitable<void> closed() const {
    auto shared = shared_;
    if (!shared) co_return;
    for (;;) {
      const auto ticket = shared->notify.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (shared->receiver_gone) co_return;
      }
      co_await shared->notify.wait(ticket);
    }
  }

 private:
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
    }
    shared_->notify.notify_waiters();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value, or nothing when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto shared = shared_;
    for (;;) {
      const auto ticket = shared->notify.prepare();
      {
        std::lock_guard lock(shared->mutex);
        if (shared->value) {
          std::optional<T> v = std::move(shared->value);
          shared->value.reset();
          co_return v;
        }
        if (shared->sender_gone) co_return std::nullopt;
      }
      co_await shared->notify.wait(ticket);
    }
  }

 private:
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    shared_->notify.notify_waiters();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace moxel::oneshot
