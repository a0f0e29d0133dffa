#include "runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <system_error>

#include "util/log.h"

namespace moxel {

namespace net = boost::asio;

namespace {

// Runs the context until it stops or runs out of work. A handler that
// throws loses only itself: the exception is logged and the thread goes on
// (the context needs no restart after a handler's exception).
void run_context(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      log::event(log::Level::Error, "moxel::runtime", "exception escaped a task; continuing", {{"error", e.what()}});
    } catch (...) {
      log::event(log::Level::Error, "moxel::runtime", "exception escaped a task; continuing",
                 {{"error", "unknown exception"}});
    }
  }
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::multi_threaded(unsigned workers) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->work_.emplace(net::make_work_guard(rt->context_));
  try {
    for (unsigned i = 0; i < workers; ++i) rt->workers_.emplace_back([ctx = &rt->context_] { run_context(*ctx); });
  } catch (const std::system_error& e) {
    rt->shutdown();
    return fail(Error(e.what()).context(std::string(kBuildRuntime)));
  }
  return rt;
}

Result<std::unique_ptr<Runtime>> Runtime::current_thread() { return std::unique_ptr<Runtime>(new Runtime()); }

Runtime::~Runtime() { shutdown(); }

Result<void> Runtime::block_on(net::awaitable<Result<void>> task) {
  auto done = net::co_spawn(context_, std::move(task), net::use_future);
  // Without workers the calling thread drives the context itself.
  if (workers_.empty()) {
    context_.restart();
    run_context(context_);
  }
  try {
    return done.get();
  } catch (const ErrorException& e) {
    return fail(e.error());
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("top-level task failed"));
  }
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

}  // namespace moxel
