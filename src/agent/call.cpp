/*
 * Runs one model request against a provider, with cancellation and retries, and relays the
 * streamed events to the caller's run. provider_call_task loops over attempts. Each attempt starts
 * poll_provider_stream in a spawned task whose result lands in a shared slot and whose end is
 * signalled through a Notify, while the caller drains the event channel, fills a Capture and
 * forwards events. Every attempt is reported on the session as a live request and response.
 * Transient failures are retried after doubling pauses up to kMaxAttempts, and a cancel before or
 * during a stream or a pause yields a cancelled error.
 */
#include "agent/call.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/live_event.h"
#include "core/session.h"
#include "util/log.h"
#include "util/task.h"

namespace moxel::agent {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "moxel::agent";

// Any block that is neither Text nor ToolUse is read as ToolResult; std::get throws if the block
// holds some other alternative.
nlohmann::json block_json(const ContentBlock& block) {
  if (const auto* t = std::get_if<block::Text>(&block)) return {{"kind", "text"}, {"text", t->text}};
  if (const auto* u = std::get_if<block::ToolUse>(&block)) {
    return {{"id", u->id}, {"input", u->input}, {"kind", "tool_use"}, {"name", u->name}};
  }
  const auto& r = std::get<block::ToolResult>(block);
  return {{"content", r.content}, {"is_error", r.is_error}, {"kind", "tool_result"}, {"tool_use_id", r.tool_use_id}};
}

// A stream that throws ends its attempt as a Permanent failure. (An
// exception must not reach the `||` below: that race waits for the first
// operation to *succeed*.)
net::awaitable<ProviderResult<>> guarded(net::awaitable<ProviderResult<>> stream) {
  try {
    co_return co_await std::move(stream);
  } catch (const std::exception& e) {
    co_return std::unexpected(ProviderError::permanent(fmt::format("task: {}", e.what())));
  }
}

// The stream task: the attempt's result, then the signal that it ended.
net::awaitable<void> stream_task_body(net::awaitable<ProviderResult<>> stream,
                                      std::shared_ptr<TaskResult<ProviderResult<>>> slot, std::shared_ptr<Notify> done) {
  // The result is stored before waiters are notified, so a waiter woken by done reads the slot
  // after the attempt has settled.
  co_await store_result(std::move(stream), slot);
  done->notify_waiters();
}

// An empty slot becomes a Permanent failure carrying the recorded failure text, or "ended without
// a result" when no failure text was recorded.
ProviderResult<> result_of(const TaskResult<ProviderResult<>>& slot) {
  if (slot.value) return *slot.value;
  return std::unexpected(
      ProviderError::permanent(fmt::format("task: {}", slot.failure.empty() ? "ended without a result" : slot.failure)));
}

}  // namespace

// Any event that is not a Token or a ToolUse is taken as Usage. Each Usage overwrites the counts
// and the stop reason, so the last one wins.
void observe_capture(const StreamEvent& event, Capture& capture) {
  if (const auto* t = std::get_if<stream_event::Token>(&event)) {
    capture.text += t->text;
  } else if (const auto* u = std::get_if<ToolUse>(&event)) {
    capture.tool_uses.push_back({{"id", u->id}, {"input", u->input}, {"name", u->name}});
  } else {
    const auto& usage = std::get<stream_event::Usage>(event);
    capture.input_tokens = usage.input_tokens;
    capture.output_tokens = usage.output_tokens;
    capture.stop_reason = usage.stop_reason;
  }
}

nlohmann::json messages_json(const std::vector<Message>& messages) {
  auto out = nlohmann::json::array();
  for (const auto& m : messages) {
    auto content = nlohmann::json::array();
    for (const auto& b : m.content) content.push_back(block_json(b));
    out.push_back({{"content", std::move(content)}, {"role", m.role == Role::User ? "user" : "assistant"}});
  }
  return out;
}

nlohmann::json tools_json(const std::vector<ToolSpec>& tools) {
  auto out = nlohmann::json::array();
  for (const auto& t : tools) {
    out.push_back({{"description", t.description}, {"input_schema", t.input_schema}, {"name", t.name}});
  }
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A negative difference returns 0 instead of wrapping when it is cast to unsigned.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

net::awaitable<ProviderResult<>> poll_provider_stream(std::string system, std::vector<Message> messages,
                                                      std::vector<ToolSpec> tools, std::shared_ptr<Provider> provider,
                                                      mpsc::Sender<StreamEvent> events, CancelSignal cancel) {
  // A cancel that has already fired returns before provider->stream is called.
  if (cancel.fired()) co_return std::unexpected(ProviderError::cancelled());
  auto cancelled = cancel.wait();
  auto stream = guarded(provider->stream(std::move(system), std::move(messages), std::move(tools), std::move(events)));
  // The cancel is tried first; when it wins, the stream is cancelled and
  // dropped, which abandons its request.
  auto race = std::move(cancelled) || std::move(stream);
  auto outcome = co_await std::move(race);
  // Index 0 means the cancel won; index 1 holds the stream's own result.
  if (outcome.index() == 0) co_return std::unexpected(ProviderError::cancelled());
  co_return std::get<1>(std::move(outcome));
}

net::awaitable<ProviderResult<>> provider_call_task(CallInputs in, mpsc::Sender<CallEvent> to_run,
                                                    CancelSignal cancel) {
  const auto executor = co_await net::this_coro::executor;
  // The debug JSON is built once and reused in every attempt's live event.
  const auto messages_debug = messages_json(in.messages);
  const auto tools_debug = tools_json(in.tools);
  // Turns false once a send to the run fails. After that no markers or events are sent, but
  // attempts still run and are still reported live.
  bool run_listens = true;

  for (std::uint32_t attempt = 1;; ++attempt) {
    if (attempt > 1 && run_listens) {
      CallEvent marker = NewAttempt{attempt};
      run_listens = co_await to_run.send(std::move(marker));
    }
    in.session->emit_live(
        core::live::AgentProviderRequest{in.turn, attempt, in.provider->model(), in.system, messages_debug, tools_debug});
    const auto start = std::chrono::steady_clock::now();

    // Each attempt gets a fresh channel, slot and Notify, so nothing from a failed attempt carries
    // into the next one.
    auto [tx, rx] = mpsc::channel<StreamEvent>(kStreamChannel);
    auto slot = std::make_shared<TaskResult<ProviderResult<>>>();
    auto stream = poll_provider_stream(in.system, in.messages, in.tools, in.provider, std::move(tx), cancel);
    auto stream_done = std::make_shared<Notify>();
    // prepare is called before the task is spawned, so an end that comes before the first wait is
    // still seen by notified_since.
    const auto started = stream_done->prepare();
    auto body = stream_task_body(std::move(stream), slot, stream_done);
    const auto stream_task = TaskHandle::spawn(executor, "provider stream", std::move(body));

    Capture capture;
    bool forwarding = run_listens;
    bool ended = false;
    for (;;) {
      if (auto event = rx.try_recv()) {
        observe_capture(*event, capture);
        if (forwarding) {
          CallEvent out = std::move(*event);
          forwarding = co_await to_run.send(std::move(out));
        }
        continue;
      }
      // Once the stream task has ended, one more pass takes what it queued last.
      if (ended) break;
      if (stream_done->notified_since(started)) {
        ended = true;
        continue;
      }
      // When rx reports exhausted, only the stream task's end is waited for.
      if (rx.exhausted()) {
        co_await stream_done->wait(started);
        continue;
      }
      // Takes nothing: an event that arrives with the end is taken above.
      co_await rx.ready_or(*stream_done, started);
    }
    // The task is joined even after its end signal, so it has finished before its slot is read.
    co_await stream_task.join();
    if (!forwarding) run_listens = false;

    auto result = result_of(*slot);
    std::optional<std::string> error;
    if (!result) error = result.error().display();
    in.session->emit_live(core::live::AgentProviderResponse{in.turn, attempt, elapsed_ms(start), capture.text,
                                                            capture.tool_uses, capture.input_tokens,
                                                            capture.output_tokens, capture.stop_reason, error});

    // The call ends with this result on success, on a non-transient error, or on the last allowed
    // attempt.
    if (result || !result.error().is_transient() || attempt >= kMaxAttempts) co_return result;

    // Pauses double each time: after attempt 1 the wait is kFirstBackoff, after attempt 2 twice
    // that, after attempt 3 four times that.
    const auto pause = kFirstBackoff * (1u << (attempt - 1));
    log::event(log::Level::Warn, kTarget, "transient provider error; backing off",
               {{"attempt", std::to_string(attempt)},
                {"delay", fmt::format("{}ms", pause.count())},
                {"error", result.error().display()}});
    // A cancel during the pause ends the call: no further attempt starts.
    auto cancelled = cancel.wait();
    auto sleep = sleep_for(pause);
    auto race = std::move(cancelled) || std::move(sleep);
    co_await std::move(race);
    // Checked after the race because either side may have won; a sleep that simply ran out goes on
    // to the next attempt.
    if (cancel.fired()) co_return std::unexpected(ProviderError::cancelled());
  }
}

}  // namespace moxel::agent
