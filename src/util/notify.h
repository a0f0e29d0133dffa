#pragma once
// Notify: wakes every task waiting at the moment of `notify_waiters` and
// stores nothing for a later waiter.
//
// A waiter that must not miss a wake-up between looking at shared state and
// starting to wait takes a ticket first, then looks, then waits on the
// ticket: a notification given after the ticket was taken ends that wait at
// once; `wait_until` does all three. Safe to use from any thread; waiting
// can be cancelled through the awaiting coroutine's cancellation slot
// (timeouts, `||`).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace moxel {

class Notify {
 public:
  using Ticket = std::uint64_t;

  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers interest: a later notify_waiters ends a wait on this ticket.
  Ticket prepare() const;
  // True once a notification newer than the ticket was given.
  bool notified_since(Ticket ticket) const;
  // Waits until a notification newer than the ticket.
  boost::asio::awaitable<void> wait(Ticket ticket) const;
  // Waits for the next notification.
  boost::asio::awaitable<void> wait() const { return wait(prepare()); }
  // Waits until either notification is newer than its ticket: one wait
  // registered with both, cheaper than racing two waits.
  static boost::asio::awaitable<void> wait_either(const Notify& a, Ticket a_ticket, const Notify& b,
                                                  Ticket b_ticket);
  // Waits until `ready()` gives true, looking again after each notification
  // (a notification between a look and the wait is not lost). `ready` runs
  // on the waiting coroutine, under none of this notifier's locks; it may
  // take what it waited for. Pass a lambda, not a std::function (see the
  // coroutine note in util/task.h).
  template <class Ready>
  boost::asio::awaitable<void> wait_until(Ready ready) const {
    for (;;) {
      const Ticket ticket = prepare();
      if (ready()) co_return;
      co_await wait(ticket);
    }
  }
  // The same within a deadline: false when it passed with `ready()` false.
  template <class Ready>
  boost::asio::awaitable<bool> wait_until(Ready ready, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const Ticket ticket = prepare();
      if (ready()) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_await wait_before(ticket, deadline);
    }
  }
  // Wakes every current waiter, and every ticket taken before this call.
  void notify_waiters();

  // Waits on the ticket, but not past the deadline.
  boost::asio::awaitable<void> wait_before(Ticket ticket, std::chrono::steady_clock::time_point deadline) const;

  // The generation and the waiters' slots; defined in notify.cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace moxel
