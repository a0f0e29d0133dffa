#pragma once
// AsyncMutex: a lock that a coroutine waits for without holding its thread.
// Used where a critical section itself awaits or does slow blocking I/O (the
// journal append with its full flush), so that waiting tasks leave their
// worker threads free. Not fair: a released lock goes to whichever waiter
// runs first. Safe from any thread; a wait can be cancelled.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <utility>

#include "util/notify.h"

namespace moxel {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      const auto ticket = released_.prepare();
      if (try_take()) co_return Guard(this);
      co_await released_.wait(ticket);
    }
  }

 private:
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    released_.notify_waiters();
  }

  std::mutex mutex_;  // guards locked_
  bool locked_ = false;
  Notify released_;
};

}  // namespace moxel
