#pragma once
// One model call of an agent run, carried out by a task of its own.
//
// Each attempt publishes what is sent (`agent_provider_request`), runs the
// provider's stream in a second task that the run's cancel can stop, passes
// every stream event on to the run while keeping its own summary of the
// attempt, and publishes that summary (`agent_provider_response`).
// Transient failures are retried: at most four attempts, with pauses of
// 500, 1000 and 2000 ms. Both hops (stream -> call, call -> run) are bounded
// channels of 64 events; a full channel makes the sender wait.
//
// Before a retry the call tells the run that a new attempt starts, so the
// run drops the failed attempt's partial text and tool call: the journal
// only ever holds what one attempt answered in full.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/provider/provider.h"
#include "core/session_fwd.h"
#include "util/mpsc.h"
#include "util/notify.h"

namespace moxel::agent {

// An agent run's cancel as its tasks see it: the shared notification plus a
// ticket taken when the run was created, so a cancel is never missed, even
// one given while nothing of the run was waiting on the notification.
class CancelSignal {
 public:
  explicit CancelSignal(std::shared_ptr<Notify> notify) : notify_(std::move(notify)), since_(notify_->prepare()) {}

  bool fired() const { return notify_->notified_since(since_); }
  // Completes at once when the run is already cancelled.
  boost::asio::awaitable<void> wait() const { return notify_->wait(since_); }
  // Waits for a value on `rx`, or for the cancel.
  template <class T>
  boost::asio::awaitable<void> ready_or_cancelled(mpsc::Receiver<T>& rx) const {
    return rx.ready_or(*notify_, since_);
  }

 private:
  std::shared_ptr<Notify> notify_;
  Notify::Ticket since_;
};

// Sent to the run before each retry: what the earlier attempt streamed is void.
struct NewAttempt {
  std::uint32_t attempt = 0;
};

// What the run receives from its model call.
using CallEvent = std::variant<StreamEvent, NewAttempt>;

// One attempt's summary of the answer, reset for every attempt.
struct Capture {
  std::string text;
  nlohmann::json tool_uses = nlohmann::json::array();  // {"id","input","name"} in arrival order
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::string> stop_reason;
};

// Folds one stream event into the capture. A later Usage replaces the
// counts, absent ones included.
void observe_capture(const StreamEvent& event, Capture& capture);

// The debug forms of the request, with members in ascending name order.
nlohmann::json messages_json(const std::vector<Message>& messages);
nlohmann::json tools_json(const std::vector<ToolSpec>& tools);

struct CallInputs {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  std::shared_ptr<Provider> provider;
  core::SessionHandle session;
  std::uint32_t turn = 0;
};

inline constexpr std::uint32_t kMaxAttempts = 4;
inline constexpr std::size_t kStreamChannel = 64;
// The pause after failed attempt n (from 1) is kFirstBackoff * 2^(n-1).
inline constexpr std::chrono::milliseconds kFirstBackoff{500};

// The model-call task: runs the attempts and ends with the call's result.
// Drops `to_run` when it ends, which closes the run's channel.
boost::asio::awaitable<ProviderResult<>> provider_call_task(CallInputs in, mpsc::Sender<CallEvent> to_run,
                                                            CancelSignal cancel);

// One attempt's stream: the provider's answer, unless the cancel comes first
// (which drops the provider's stream and so ends its request).
boost::asio::awaitable<ProviderResult<>> poll_provider_stream(std::string system, std::vector<Message> messages,
                                                              std::vector<ToolSpec> tools,
                                                              std::shared_ptr<Provider> provider,
                                                              mpsc::Sender<StreamEvent> events, CancelSignal cancel);

// Whole milliseconds since `start`; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace moxel::agent
