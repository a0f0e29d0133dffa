#pragma once
// A real session for the tool tests: a workspace in a temporary directory
// (or a given one, for restarts), a journal, the permission store loaded
// from the workspace, and optionally the Python kernel. The session's
// executor runs on threads owned by the fixture, so a tool call can wait for
// a permission answer that the test gives from outside.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/system_prompt.h"
#include "agent/tools/outcome.h"
#include "agent/tools/tools.h"
#include "config/config.h"
#include "core/session.h"
#include "fs/session.h"
#include "kernel/handle.h"
#include "permissions/gate.h"
#include "permissions/prompt.h"
#include "permissions/store.h"
#include "plans/types.h"
#include "support/temp_dir.h"

namespace moxel::testing {

using agent::tools::ToolOutcome;
using Json = nlohmann::json;

struct ToolSessionOptions {
  config::AutonomyLevel autonomy = config::AutonomyLevel::L3;
  bool kernel = false;
  std::optional<std::uint64_t> cell_timeout_s;
  std::optional<std::uint32_t> script_timeout_s;
  std::optional<bool> git_integration;
  std::optional<std::string> session_id;  // a session resumed, else a new one

  ToolSessionOptions& at(config::AutonomyLevel level) {
    autonomy = level;
    return *this;
  }
  ToolSessionOptions& with_kernel(std::optional<std::uint64_t> cell_limit_s = std::nullopt) {
    kernel = true;
    cell_timeout_s = cell_limit_s;
    return *this;
  }
};
inline ToolSessionOptions at_l2() { return ToolSessionOptions().at(config::AutonomyLevel::L2); }
inline ToolSessionOptions with_kernel(std::optional<std::uint64_t> cell_limit_s = std::nullopt) {
  return ToolSessionOptions().with_kernel(cell_limit_s);
}

// A plan step with the given id, status and question.
inline plans::PlanStep step(std::string id, plans::StepStatus status = plans::StepStatus::Approved,
                            std::string question = "q") {
  plans::PlanStep s;
  s.id = std::move(id);
  s.status = status;
  s.question = std::move(question);
  return s;
}

class ToolSession {
 public:
  explicit ToolSession(ToolSessionOptions opts = {}, std::optional<std::filesystem::path> root = std::nullopt)
      : work_(ctx_.get_executor()) {
    root_ = root ? *root : owned_.path();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
    auto cfg = std::make_shared<config::MoxelConfig>();
    cfg->agent.cell_timeout_s = opts.cell_timeout_s;
    cfg->agent.script_timeout_s = opts.script_timeout_s;
    cfg->git_integration = opts.git_integration;
    const fs::WorkspacePaths paths{root_};
    EXPECT_TRUE(fs::bootstrap(paths).has_value());
    auto store = permissions::PermissionStore::load(root_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().chain_text());
    std::shared_ptr<kernel::KernelHandle> kernel;
    if (opts.kernel) {
      kernel = run<std::shared_ptr<kernel::KernelHandle>>(
          [&]() -> boost::asio::awaitable<std::shared_ptr<kernel::KernelHandle>> {
            auto started = co_await kernel::KernelHandle::start_in(root_, "/usr/bin/python3");
            if (!started) {
              ADD_FAILURE() << started.error().chain_text();
              co_return nullptr;
            }
            co_return *started;
          });
    }
    const fs::SessionId id = opts.session_id ? fs::SessionId(*opts.session_id) : *fs::start_new_session(paths);
    auto made = core::Session::create(core::SessionInputs{
        ctx_.get_executor(), paths, id, kernel, "/usr/bin/python3", nullptr, std::move(*store),
        std::make_shared<permissions::AutonomyCell>(opts.autonomy), std::move(cfg),
        std::string(agent::default_system_prompt())});
    EXPECT_TRUE(made.has_value());
    session_ = std::move(*made);
    live_.emplace(session_->subscribe_live());
  }

  ~ToolSession() {
    if (session_ && session_->kernel) {
      run_void([k = session_->kernel]() -> boost::asio::awaitable<void> { co_await k->shutdown(); });
    }
    live_.reset();
    session_.reset();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  const core::SessionHandle& session() const { return session_; }
  const std::filesystem::path& root() const { return root_; }

  // Runs a coroutine on the session's threads and waits for its result.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    return start<T>(std::move(body)).get();
  }
  void run_void(std::function<boost::asio::awaitable<void>()> body) {
    run<int>([body = std::move(body)]() -> boost::asio::awaitable<int> {
      co_await body();
      co_return 0;
    });
  }
  // On a strand of its own, as the daemon runs an agent's tool calls: the
  // `||` races inside them are not safe across threads without one.
  template <class T>
  std::future<T> start(std::function<boost::asio::awaitable<T>()> body) {
    return boost::asio::co_spawn(boost::asio::make_strand(ctx_), [body = std::move(body)]() { return body(); },
                                 boost::asio::use_future);
  }

  // One tool call through the registry's wrapper, to its end.
  agent::tools::ToolOutcome call(std::string_view tool, Json input) {
    auto result = call_result(tool, std::move(input));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().chain_text());
    return result ? std::move(*result) : ToolOutcome{};
  }
  Result<ToolOutcome> call_result(std::string_view tool, Json input) { return start_call(tool, std::move(input)).get(); }
  std::future<Result<ToolOutcome>> start_call(std::string_view tool, Json input) {
    auto fn = agent::tools::find_tool(tool);
    EXPECT_NE(fn, nullptr) << tool;
    auto session = session_;
    return start<Result<ToolOutcome>>(
        [fn, session, input = std::move(input)]() -> boost::asio::awaitable<Result<ToolOutcome>> {
          co_return co_await fn(session, input);
        });
  }

  // The journal as written so far.
  std::vector<fs::Entry> entries() const { return session_->read_all(); }
  template <class K>
  std::vector<K> entries_of() const {
    std::vector<K> out;
    for (const auto& e : entries()) {
      if (const auto* k = std::get_if<K>(&e.kind)) out.push_back(*k);
    }
    return out;
  }
  std::vector<std::string> entry_types() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.emplace_back(e.kind.type_name());
    return out;
  }

  // Live events published since the last call (or since the start).
  std::vector<core::LiveEvent> drain_live() {
    std::vector<core::LiveEvent> out;
    for (;;) {
      auto got = live_->try_recv();
      if (auto* e = std::get_if<core::Published<core::LiveEvent>>(&got)) {
        out.push_back(std::move(e->value));
        continue;
      }
      if (std::holds_alternative<broadcast::Lagged>(got)) continue;
      break;
    }
    return out;
  }

  // Waits (generously) for the next permission question and returns it.
  std::optional<core::live::PermissionPending> wait_question(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& e : drain_live()) {
        seen_.push_back(e);
        if (auto* p = std::get_if<core::live::PermissionPending>(&e)) return *p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no permission question came";
    return std::nullopt;
  }
  // Events seen while waiting for questions, then everything since.
  std::vector<core::LiveEvent> all_live() {
    auto out = std::move(seen_);
    seen_.clear();
    for (auto& e : drain_live()) out.push_back(std::move(e));
    return out;
  }

  // Answers the open question.
  void answer(const std::string& request_id, fs::PermissionChoice choice) {
    EXPECT_TRUE(session_->prompter->resolve(request_id, choice));
  }

  // Gives the session a plan with one step, which the file writers need.
  void give_plan() {
    plans::Plan plan;
    plan.goal = "goal";
    plan.steps.push_back(step("s1"));
    EXPECT_TRUE(session_->plan_store->save(plan).has_value());
  }

  void set_autonomy(config::AutonomyLevel level) { session_->autonomy->set(level); }

 private:
  TempDir owned_;
  std::filesystem::path root_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  core::SessionHandle session_;
  std::optional<broadcast::Receiver<core::Published<core::LiveEvent>>> live_;
  std::vector<core::LiveEvent> seen_;
};

// The reply of a failed tool call, as the model reads it.
inline std::string tool_error(std::string_view code, std::string_view message) {
  return "<tool_error type=\"" + std::string(code) + "\" message=\"" + agent::tools::xml_escape(message) + "\"/>";
}

// The entry types as a list, for order checks.
inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace moxel::testing
