#pragma once
// A model back end for the agent's unit tests: each stream call plays the
// next scripted attempt (events, then success, a failure, a hang until
// cancelled, or a throw) and records what it was asked. When the script is
// used up, an attempt answers "done" and ends its turn.
//
// Also a session in a temporary workspace, for the run and the call task.

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/provider/provider.h"
#include "agent/system_prompt.h"
#include "config/config.h"
#include "core/session.h"
#include "fs/session.h"
#include "temp_dir.h"
#include "util/task.h"

namespace moxel::testing {

namespace act {
struct Hang {};  // waits until the call is cancelled
struct Throw {
  std::string what;
};
// Runs a test hook (for example a cancel) at this point of the stream.
struct Do {
  std::function<void()> fn;
};
}  // namespace act

using Action = std::variant<agent::StreamEvent, agent::ProviderError, act::Hang, act::Throw, act::Do>;
using Attempt = std::vector<Action>;

inline Action token(std::string t) { return agent::StreamEvent{agent::stream_event::Token{std::move(t)}}; }
inline Action tool(std::string id, std::string name, nlohmann::json input = nlohmann::json::object()) {
  return agent::StreamEvent{agent::ToolUse{std::move(id), std::move(name), std::move(input)}};
}
inline Action usage(std::optional<std::uint32_t> in, std::optional<std::uint32_t> out, std::string stop) {
  return agent::StreamEvent{agent::stream_event::Usage{in, out, std::move(stop)}};
}
inline Action transient(std::string m) { return agent::ProviderError::transient(std::move(m)); }
inline Action permanent(std::string m) { return agent::ProviderError::permanent(std::move(m)); }

class ScriptedProvider : public agent::Provider {
 public:
  struct Request {
    std::string system;
    std::vector<agent::Message> messages;
    std::vector<agent::ToolSpec> tools;
    std::chrono::steady_clock::time_point at;
  };

  explicit ScriptedProvider(std::vector<Attempt> script = {}) : script_(script.begin(), script.end()) {}

  const std::string& model() const override { return model_; }

  boost::asio::awaitable<agent::ProviderResult<>> stream(std::string system, std::vector<agent::Message> messages,
                                                         std::vector<agent::ToolSpec> tools,
                                                         mpsc::Sender<agent::StreamEvent> events) const override {
    Attempt attempt;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(
          Request{std::move(system), std::move(messages), std::move(tools), std::chrono::steady_clock::now()});
      if (script_.empty()) {
        attempt = {token("done"), usage(1, 1, "end_turn")};
      } else {
        attempt = std::move(script_.front());
        script_.pop_front();
      }
    }
    for (auto& a : attempt) {
      if (auto* e = std::get_if<agent::StreamEvent>(&a)) {
        co_await events.send(std::move(*e));
      } else if (auto* err = std::get_if<agent::ProviderError>(&a)) {
        co_return std::unexpected(std::move(*err));
      } else if (std::holds_alternative<act::Hang>(a)) {
        const std::chrono::steady_clock::duration forever = std::chrono::hours(1);
        co_await sleep_for(forever);
      } else if (auto* t = std::get_if<act::Throw>(&a)) {
        throw std::runtime_error(t->what);
      } else {
        std::get<act::Do>(a).fn();
      }
    }
    co_return agent::ProviderResult<>{};
  }

  boost::asio::awaitable<agent::ProviderResult<>> validate() const override { co_return agent::ProviderResult<>{}; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string model_ = "test-model";
  mutable std::mutex mutex_;  // guards script_ and requests_
  mutable std::deque<Attempt> script_;
  mutable std::vector<Request> requests_;
};

// A session over a fresh temporary workspace; built inside a coroutine so it
// runs on the test's pool.
// Pass the provider as a shared_ptr<agent::Provider> (a converted temporary
// inside co_await: see util/task.h).
inline boost::asio::awaitable<core::SessionHandle> make_session(const TempDir& dir,
                                                                std::shared_ptr<agent::Provider> provider,
                                                                config::MoxelConfig cfg = {}) {
  fs::WorkspacePaths paths{dir.path()};
  if (!fs::bootstrap(paths)) throw std::runtime_error("bootstrap failed");
  const auto pool = co_await boost::asio::this_coro::executor;
  std::string prompt = agent::load_system_prompt(cfg);
  core::SessionInputs in{pool,
                         paths,
                         fs::SessionId("2026-01-02-030405-test-run"),
                         nullptr,
                         {},
                         std::move(provider),
                         nullptr,
                         nullptr,
                         std::make_shared<const config::MoxelConfig>(std::move(cfg)),
                         std::move(prompt)};
  auto session = core::Session::create(std::move(in));
  if (!session) throw std::runtime_error(session.error().chain_text());
  co_return *session;
}

}  // namespace moxel::testing
