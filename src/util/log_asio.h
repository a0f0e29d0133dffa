#pragma once
// Carries a logging span with an Asio task. Spans live in a per-thread
// stack, and a coroutine may resume on any thread of the pool; wrapping the
// task's executor makes every resumption run inside the task's span:
//
//   co_spawn(log::with_span(ex, log::Span("kernel.stdout")), read_stdout(), detached);
//
// Include only where tasks are started: this header pulls in Asio.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <utility>

#include "util/log.h"

namespace moxel::log {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, Span span) : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      SpanGuard entered(span);
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), span_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), span_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const { return inner_; }
  const Span& span() const { return span_; }

 private:
  Inner inner_;
  Span span_;
};

template <class Inner>
SpanExecutor<Inner> with_span(Inner inner, Span span) {
  return SpanExecutor<Inner>(std::move(inner), std::move(span));
}

}  // namespace moxel::log
