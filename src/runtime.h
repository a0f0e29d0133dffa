#pragma once
// The asynchronous run times that the long-running subcommands block on: one
// io_context with I/O and timers, run either by a pool of worker threads
// (daemon, tui) or by the calling thread alone (login chatgpt). The main
// thread starts one top-level task and waits for its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"

namespace moxel {

// The context under which a failure to build a run time is reported.
inline constexpr std::string_view kBuildRuntime = "build async runtime";

class Runtime {
 public:
  // Worker threads: one per hardware thread (at least two) unless given.
  static Result<std::unique_ptr<Runtime>> multi_threaded(unsigned workers = 0);
  // Driven by the thread that calls block_on.
  static Result<std::unique_ptr<Runtime>> current_thread();

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Runs `task` on the run time until it ends and returns its result.
  Result<void> block_on(boost::asio::awaitable<Result<void>> task);

  // Stops the run time: tasks still running end, workers are joined.
  void shutdown();

 private:
  Runtime() = default;

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace moxel
