#pragma once
// Broadcast channel: every receiver sees every value sent after it was made.
//
// The channel holds the last `capacity` values in a ring, and, when the
// channel is given a byte budget, no more of them than fit in it (each value
// is sent with its size; the newest value is always held, however large).
// Sending never waits: a receiver that falls further behind than what is
// held loses the oldest values and is told how many on its next receive,
// then goes on with the oldest value still held. A value sent while no receiver exists is dropped
// (send reports it). The channel closes for receivers once every sender is
// gone and the values still held have been taken. Safe from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "util/notify.h"

namespace moxel::broadcast {

// What a receive gives besides a value.
struct Lagged {
  std::uint64_t skipped = 0;
};
struct Closed {};
struct Empty {};

template <class T>
using Received = std::variant<T, Lagged, Closed>;
template <class T>
using TryReceived = std::variant<T, Lagged, Closed, Empty>;

namespace detail {

template <class T>
struct Shared {
  Shared(std::size_t cap, std::size_t budget)
      : capacity(cap == 0 ? 1 : cap), byte_budget(budget), ring(capacity), sizes(capacity, 0) {}
  const std::size_t capacity;
  const std::size_t byte_budget;
  std::mutex mutex;  // guards everything below
  std::vector<std::optional<T>> ring;
  std::vector<std::size_t> sizes;  // the size each held value was sent with
  std::size_t held_bytes = 0;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::uint64_t oldest = 0;  // sequence number of the oldest value held
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Notify notify;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  static constexpr std::size_t kNoByteBudget = SIZE_MAX;

  explicit Sender(std::size_t capacity, std::size_t byte_budget = kNoByteBudget)
      : shared_(std::make_shared<detail::Shared<T>>(capacity, byte_budget)) {
    shared_->senders = 1;
  }
  Sender(const Sender& other) : shared_(other.shared_) { add(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      add();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends to every current receiver; false when there is none (value
  // dropped). `bytes` is what the value counts against the byte budget.
  bool send(T value, std::size_t bytes = 0) {
    {
      std::lock_guard lock(shared_->mutex);
      auto& s = *shared_;
      if (s.receivers == 0) return false;
      if (s.next - s.oldest == s.capacity) evict_oldest(s);
      const std::size_t slot = s.next % s.capacity;
      s.ring[slot] = std::move(value);
      s.sizes[slot] = bytes;
      s.held_bytes += bytes;
      ++s.next;
      while (s.held_bytes > s.byte_budget && s.next - s.oldest > 1) evict_oldest(s);
    }
    shared_->notify.notify_waiters();
    return true;
  }

  // A receiver that sees only what is sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

  // The bytes of the values held now.
  std::size_t held_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->held_bytes;
  }

 private:
  // Frees the oldest value held; receivers still before it will lag.
  static void evict_oldest(detail::Shared<T>& s) {
    const std::size_t slot = s.oldest % s.capacity;
    s.ring[slot].reset();
    s.held_bytes -= s.sizes[slot];
    s.sizes[slot] = 0;
    ++s.oldest;
  }

  void add() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->notify.notify_waiters();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : Receiver(other.shared_) {}
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), pos_(other.pos_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(pos_, other.pos_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  // Takes the next value without waiting.
  TryReceived<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked<TryReceived<T>>(Empty{});
  }

  // Waits until a receive would not wait, taking nothing. Safe to race
  // against other waits (`||`): losing the race loses no value.
  boost::asio::awaitable<void> ready() {
    for (;;) {
      const auto ticket = shared_->notify.prepare();
      {
        std::lock_guard lock(shared_->mutex);
        if (pos_ < shared_->next || shared_->senders == 0) co_return;
      }
      co_await shared_->notify.wait(ticket);
    }
  }

  // Waits for the next value, a lag report, or the close.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      const auto ticket = shared_->notify.prepare();
      {
        std::lock_guard lock(shared_->mutex);
        auto got = take_locked<TryReceived<T>>(Empty{});
        if (!std::holds_alternative<Empty>(got)) co_return narrow(std::move(got));
      }
      co_await shared_->notify.wait(ticket);
    }
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    pos_ = shared_->next;
  }

  template <class R>
  R take_locked(Empty empty) {
    auto& s = *shared_;
    if (pos_ < s.oldest) {
      const std::uint64_t skipped = s.oldest - pos_;
      pos_ = s.oldest;
      return Lagged{skipped};
    }
    if (pos_ < s.next) return R(std::in_place_index<0>, *s.ring[pos_++ % s.capacity]);
    if (s.senders == 0) return Closed{};
    return empty;
  }

  static Received<T> narrow(TryReceived<T>&& got) {
    switch (got.index()) {
      case 0: return Received<T>(std::in_place_index<0>, std::move(std::get<0>(got)));
      case 1: return std::get<Lagged>(got);
      default: return Closed{};
    }
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t pos_ = 0;
};

}  // namespace moxel::broadcast
