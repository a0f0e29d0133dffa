// The model-call task against a scripted provider: attempts and back-off,
// what reaches the run, the request/response events, cancels.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/call.h"
#include "async_test_support.h"
#include "support/scripted_provider.h"

namespace moxel::agent {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace moxel::testing;
using core::LiveEvent;
namespace live = core::live;
using std::chrono::milliseconds;

// What one model call leaves: its result, the events it sent to the run, the live request and
// response events, and the requests as the provider recorded them.
struct CallRun {
  ProviderResult<> result;
  std::vector<CallEvent> to_run;
  std::vector<live::AgentProviderRequest> requests;
  std::vector<live::AgentProviderResponse> responses;
  std::vector<ScriptedProvider::Request> seen;  // by the provider
};

// Drains only the live events already waiting and never blocks; it returns at the first try_recv
// whose result has no value in alternative 0.
void take_live(broadcast::Receiver<core::Published<LiveEvent>>& rx, CallRun& out,
               const std::function<void(const LiveEvent&)>& watch) {
  for (;;) {
    auto got = rx.try_recv();
    auto* p = std::get_if<0>(&got);
    if (!p) return;
    if (auto* r = std::get_if<live::AgentProviderRequest>(&p->value)) out.requests.push_back(*r);
    if (auto* r = std::get_if<live::AgentProviderResponse>(&p->value)) out.responses.push_back(*r);
    // Every event is shown to watch, not only requests and responses, after it has been recorded.
    if (watch) watch(p->value);
  }
}

// Runs one model call to its end while taking what it sends to the run;
// `watch` sees every live event as it comes (to cancel at a chosen moment).
CallRun call_with(std::vector<Attempt> script, std::function<void(const LiveEvent&, Notify&)> watch = {}) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>(std::move(script));
  auto cancel = std::make_shared<Notify>();
  return run_async<CallRun>([&]() -> net::awaitable<CallRun> {
    std::shared_ptr<Provider> base = provider;
    auto session = co_await make_session(dir, base);
    auto live_rx = session->subscribe_live();
    auto [tx, rx] = mpsc::channel<CallEvent>(kStreamChannel);
    // The call task's body puts the call's result into this shared slot, which is read after join.
    auto slot = std::make_shared<TaskResult<ProviderResult<>>>();
    // The 7 is the turn number that every request and response event is later checked to carry.
    CallInputs in{"system text", {Message{Role::User, {block::Text{"hi"}}}}, {}, provider, session, 7};
    auto body = store_result(provider_call_task(std::move(in), std::move(tx), CancelSignal(cancel)), slot);
    const auto executor = co_await net::this_coro::executor;
    // The call runs as its own task, so this loop can drain both channels while it streams.
    const auto task = TaskHandle::spawn(executor, "call", std::move(body));
    CallRun out;
    const auto on_live = [&](const LiveEvent& e) {
      if (watch) watch(e, *cancel);
    };
    // Each round drains the live events, then takes one run event at a time. When neither has
    // anything, it waits for whichever becomes ready first, and it stops once the run channel
    // reports exhausted.
    for (;;) {
      take_live(live_rx, out, on_live);
      if (auto e = rx.try_recv()) {
        out.to_run.push_back(std::move(*e));
        continue;
      }
      if (rx.exhausted()) break;
      // Built as a named local before the co_await (see util/task.h).
      auto race = rx.ready() || live_rx.ready();
      co_await std::move(race);
    }
    // Joining first means the slot is filled before it is read, and the last drain picks up live
    // events published after the final run event.
    co_await task.join();
    take_live(live_rx, out, on_live);
    out.result = *slot->value;
    out.seen = provider->requests();
    co_return out;
  });
}

// A "|" marks each new attempt, followed by the streamed token text; all other events are ignored,
// so "par|full" means two attempts.
std::string run_text(const std::vector<CallEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    if (std::holds_alternative<NewAttempt>(e)) s += "|";
    if (auto* se = std::get_if<StreamEvent>(&e)) {
      if (auto* t = std::get_if<stream_event::Token>(se)) s += t->text;
    }
  }
  return s;
}

TEST(ModelCall, FourTransientFailuresBackOffAndGiveUp) {
  // Four transient failures exhaust the attempts; the error reported is the last one, and the
  // attempts are numbered 1 to 4.
  auto run = call_with({{transient("a")}, {transient("b")}, {transient("c")}, {transient("d")}});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().display(), "transient provider error: d");
  ASSERT_EQ(run.requests.size(), 4u);
  ASSERT_EQ(run.responses.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run.requests[i].attempt, i + 1);
    EXPECT_EQ(run.requests[i].turn, 7u);
    EXPECT_EQ(run.responses[i].attempt, i + 1);
    EXPECT_EQ(run.responses[i].turn, 7u);
  }
  EXPECT_EQ(run.responses[3].error, "transient provider error: d");
  // Pauses of at least 500, 1000 and 2000 ms between the attempts.
  ASSERT_EQ(run.seen.size(), 4u);
  // The pause doubles after each failed attempt; only lower bounds are checked, because scheduling
  // may add time.
  const long expected[] = {500, 1000, 2000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(run.seen[i + 1].at - run.seen[i].at).count(), expected[i]);
  }
}

TEST(ModelCall, PermanentAndCrashedStreamsAreNotRetried) {
  auto refused = call_with({{permanent("HTTP 400 Bad Request: no")}});
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().is_permanent());
  EXPECT_EQ(refused.requests.size(), 1u);
  EXPECT_EQ(refused.responses.size(), 1u);

  // An exception thrown inside the stream ends the call as permanent, with "task: " before its
  // text, and is not retried; the response still carries the "x" streamed before it.
  auto crashed = call_with({{token("x"), act::Throw{"boom"}}});
  ASSERT_FALSE(crashed.result);
  EXPECT_EQ(crashed.result.error().display(), "permanent provider error: task: boom");
  ASSERT_EQ(crashed.responses.size(), 1u);
  EXPECT_EQ(crashed.responses[0].text, "x");
}

TEST(ModelCall, RequestEventCarriesTheSortedDebugForms) {
  // An empty script still yields one successful call, whose request event is checked here.
  auto run = call_with({});
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.requests.size(), 1u);
  const auto& r = run.requests[0];
  EXPECT_EQ(r.model, "test-model");
  EXPECT_EQ(r.system, "system text");
  EXPECT_EQ(r.messages.dump(), R"([{"content":[{"kind":"text","text":"hi"}],"role":"user"}])");
  EXPECT_EQ(r.tools.dump(), "[]");
  const std::vector<Message> blocks = {
      {Role::Assistant, {block::ToolUse{"t1", "read", {{"path", "a"}}}}},
      {Role::User, {block::ToolResult{"t1", "body", true}}},
  };
  // The debug forms come out with their keys in sorted order, and an error flag on a tool result
  // shows as is_error.
  EXPECT_EQ(messages_json(blocks).dump(),
            R"([{"content":[{"id":"t1","input":{"path":"a"},"kind":"tool_use","name":"read"}],"role":"assistant"},)"
            R"({"content":[{"content":"body","is_error":true,"kind":"tool_result","tool_use_id":"t1"}],"role":"user"}])");
  EXPECT_EQ(tools_json({ToolSpec{"glob", "find files", {{"type", "object"}}}}).dump(),
            R"([{"description":"find files","input_schema":{"type":"object"},"name":"glob"}])");
}

TEST(ModelCall, ResponseSummarisesItsOwnAttempt) {
  // A failure after some text: the run is told a new attempt starts, and
  // each response reports only its own attempt.
  auto run = call_with({{token("par"), tool("t0", "read"), transient("broken")},
                        {token("full"), tool("t1", "glob", {{"pattern", "*"}}), tool("t2", "grep"),
                         usage(10, 3, "tool_use"), usage(std::nullopt, std::nullopt, "end_turn")}});
  // The first attempt's "par" reached the run before the failure, and a new-attempt marker
  // separates it from "full".
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run_text(run.to_run), "par|full");
  ASSERT_EQ(run.responses.size(), 2u);
  EXPECT_EQ(run.responses[0].text, "par");
  EXPECT_EQ(run.responses[0].error, "transient provider error: broken");
  // A tool use given no input shows as an empty object.
  EXPECT_EQ(run.responses[0].tool_uses.dump(), R"([{"id":"t0","input":{},"name":"read"}])");
  EXPECT_EQ(run.responses[1].text, "full");
  EXPECT_EQ(run.responses[1].error, std::nullopt);
  EXPECT_EQ(run.responses[1].tool_uses.dump(),
            R"([{"id":"t1","input":{"pattern":"*"},"name":"glob"},{"id":"t2","input":{},"name":"grep"}])");
  // The last Usage had no counts: they are blank again.
  EXPECT_EQ(run.responses[1].input_tokens, std::nullopt);
  EXPECT_EQ(run.responses[1].output_tokens, std::nullopt);
  EXPECT_EQ(run.responses[1].stop_reason, "end_turn");
}

TEST(ModelCall, CancelWhileStreamingEndsTheCallWithoutRetry) {
  // Cancelling once the request is out stops the stream that hangs after "a"; the call ends as
  // cancelled, the second attempt never starts, and the one response records "cancelled".
  auto run = call_with({{token("a"), act::Hang{}}, {token("never")}}, [](const LiveEvent& e, Notify& cancel) {
    if (std::holds_alternative<live::AgentProviderRequest>(e)) cancel.notify_waiters();
  });
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is_cancelled());
  EXPECT_EQ(run.seen.size(), 1u);
  ASSERT_EQ(run.responses.size(), 1u);
  EXPECT_EQ(run.responses[0].error, "cancelled");
}

TEST(ModelCall, CancelDuringBackOffStartsNoFurtherAttempt) {
  auto run = call_with({{transient("overloaded")}, {token("never")}}, [](const LiveEvent& e, Notify& cancel) {
    // The response is published right before the pause.
    if (std::holds_alternative<live::AgentProviderResponse>(e)) cancel.notify_waiters();
  });
  // The cancel during the pause means the provider sees just one request and the run gets no
  // tokens.
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is_cancelled());
  EXPECT_EQ(run.seen.size(), 1u);
  EXPECT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run_text(run.to_run), "");
}

TEST(ModelCall, ForwardsEveryEventInOrderThroughFullChannels) {
  // More events than either channel holds: the senders wait for room, and
  // nothing is lost or reordered.
  Attempt many;
  std::string expected;
  // 300 numbered tokens make any loss or reordering show in the joined text.
  for (int i = 0; i < 300; ++i) {
    many.push_back(token(std::to_string(i) + ","));
    expected += std::to_string(i) + ",";
  }
  auto run = call_with({many});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run_text(run.to_run), expected);
  ASSERT_EQ(run.responses.size(), 1u);
  // The response summary holds the whole text of the attempt, not only its last part.
  EXPECT_EQ(run.responses[0].text, expected);
}

}  // namespace
}  // namespace moxel::agent
