// The agent run against a scripted provider: the journal it leaves, the
// live events, the turn budget, the repetition guard, retries and cancels.

// Cases name only the hooks they use (designated initializers); g++ 12
// still reports the others as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <tuple>

#include "agent/run.h"
#include "agent/system_prompt.h"
#include "config/config.h"
#include "async_test_support.h"
#include "support/scripted_provider.h"

namespace moxel::agent {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace moxel::testing;
using core::LiveEvent;
namespace live = core::live;
namespace kind = fs::kind;

// Outcome of one scripted run: the journal as read back after the run ends, every live event in
// the order it was drained, the requests the provider received, and two flags about how the run
// ended.
struct RunResult {
  std::vector<fs::Entry> entries;
  std::vector<LiveEvent> live;
  std::vector<ScriptedProvider::Request> requests;
  // False means the 30-second deadline passed; the harness then cancels and joins the task before
  // reading the journal, so the other fields are still filled.
  bool finished = false;      // within the time limit
  // Computed after the journal is read: the agent slot reports nothing in flight and awaiting its
  // cancel signal yields nothing.
  bool slot_cleared = false;  // flag false and no cancel notification left
};

// One case's setup; cases fill only the fields they need. In the cases below each provider request
// takes the next Attempt of the script, so a retry consumes an Attempt too.
struct RunSpec {
  std::vector<Attempt> script;
  // The cases brace this as {max_iterations, max_resets, doom_repeat_limit}, matching the counts
  // they expect back.
  RunLimits limits{};
  // Sees each live event and journal entry as it is published; may cancel.
  std::function<void(const LiveEvent&, Notify&)> on_live;
  // Sees each journal entry as the subscription delivers it, with the same cancel notification as
  // on_live.
  std::function<void(const fs::Entry&, Notify&)> on_entry;
  // Runs after the run has ended, or been cancelled at the deadline, so a case can undo filesystem
  // changes that would break read_all.
  std::function<void(const TempDir&)> after;  // before the journal is read
};

// Builds a session in a fresh or given directory, takes the agent slot, spawns run_agent as its
// own task and drains both subscriptions until the task ends or 30 s pass. A case passes in_dir
// when it needs the workspace path before the run starts.
RunResult run_with(RunSpec setup, std::string prompt = "do it", const TempDir* in_dir = nullptr) {
  TempDir own;
  const TempDir& dir = in_dir ? *in_dir : own;
  auto provider = std::make_shared<ScriptedProvider>(std::move(setup.script));
  // The same notification is given to the slot and to run_agent, so a callback that notifies it
  // reaches the running agent.
  auto cancel = std::make_shared<Notify>();
  return run_async<RunResult>([&]() -> net::awaitable<RunResult> {
    std::shared_ptr<Provider> base = provider;
    auto session = co_await make_session(dir, base);
    // Subscribing before the run is spawned means no live event or entry it publishes can be
    // missed.
    auto live_rx = session->subscribe_live();
    auto journal_rx = session->subscribe();
    // The run is expected to release this slot; slot_cleared checks that at the end. A fresh
    // session has no other holder, so taking it must succeed.
    const bool took_slot = co_await session->agent_slot.start(cancel);
    EXPECT_TRUE(took_slot);
    const auto executor = co_await net::this_coro::executor;
    // Spawned as a separate task so this loop can watch its events, invoke the callbacks and
    // cancel it while it runs.
    auto body = run_agent(std::move(prompt), session, base, setup.limits, cancel);
    const auto task = TaskHandle::spawn(executor, "run", std::move(body));
    RunResult out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool took = false;
      // try_recv yields a variant whose first alternative holds a message; the loop stops at the
      // first result that holds anything else.
      for (auto got = live_rx.try_recv(); auto* p = std::get_if<0>(&got); got = live_rx.try_recv()) {
        out.live.push_back(p->value);
        if (setup.on_live) setup.on_live(p->value, *cancel);
        took = true;
      }
      for (auto got = journal_rx.try_recv(); auto* p = std::get_if<0>(&got); got = journal_rx.try_recv()) {
        if (setup.on_entry) setup.on_entry(p->value, *cancel);
        took = true;
      }
      // Completion is only checked after a pass that drained nothing, so events published just
      // before the task ended are still collected.
      if (took) continue;
      if (task.finished()) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      // Wakes on whichever comes first: task end, a new live event, a new entry, or a 200 ms tick;
      // the tick keeps the deadline check running when nothing else wakes the loop.
      auto race = task.join() || live_rx.ready() || journal_rx.ready() || sleep_for(std::chrono::milliseconds(200));
      co_await std::move(race);
    }
    out.finished = task.finished();
    // Timed out: cancel and wait for the task so the session is not read while the run still
    // writes to it; finished stays false and the case's ASSERT fails.
    if (!out.finished) {
      cancel->notify_waiters();
      co_await task.join();
    }
    if (setup.after) setup.after(dir);
    out.entries = session->read_all();
    out.requests = provider->requests();
    // A cancel notification still pending in the slot counts as not cleared, as does a slot still
    // in flight.
    const auto left_signal = co_await session->agent_slot.cancel_signal();
    out.slot_cleared = !session->agent_slot.in_flight() && !left_signal;
    co_return out;
  });
}

// Type name of each entry in journal order; cases compare the whole sequence, so an extra or
// missing entry fails them.
std::vector<std::string> kinds(const std::vector<fs::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.emplace_back(e.kind.type_name());
  return out;
}

// Every entry whose kind holds alternative K, in journal order.
template <class K>
std::vector<K> all_of(const std::vector<fs::Entry>& entries) {
  std::vector<K> out;
  for (const auto& e : entries) {
    if (auto* k = std::get_if<K>(&e.kind)) out.push_back(*k);
  }
  return out;
}

// Throws instead of calling back() on an empty vector, so a missing entry fails the case rather
// than reading out of range.
template <class K>
K last_of(const std::vector<fs::Entry>& entries) {
  auto all = all_of<K>(entries);
  if (all.empty()) throw std::runtime_error("no such entry");
  return all.back();
}

// Every live event holding alternative E, in the order drained.
template <class E>
std::vector<E> live_of(const std::vector<LiveEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

// The closing entry with the duration blanked, for exact comparison.
kind::AgentTurn turn_of(const RunResult& r) {
  // duration_ms is wall time and differs between runs; it is set to zero before comparison.
  auto t = last_of<kind::AgentTurn>(r.entries);
  t.duration_ms = 0;
  return t;
}

// Prefix of the error a call to an unregistered tool gets back; it is matched with rfind at
// position 0, so anything after it is allowed.
const std::string kUnknown = "<tool_error type=\"bad-input\" message=\"unknown tool: frobnicate\"/>";

// The streamed text is joined and journalled exactly, leading spaces and final newline kept;
// usage(12, 5, ...) becomes the turn's two token totals.
TEST(AgentRun, TextAnswerIsJournalledUntrimmedWithTheTotals) {
  auto r = run_with({.script = {{token("  Hello"), token(" world\n"), usage(12, 5, "end_turn")}}});
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.slot_cleared);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent", "agent_text", "agent_turn"}));
  EXPECT_EQ(last_of<kind::UserIntent>(r.entries).text, "do it");
  EXPECT_EQ(last_of<kind::AgentText>(r.entries).text, "  Hello world\n");
  EXPECT_EQ(turn_of(r), (kind::AgentTurn{"test-model", 12, 5, 0, "end_turn", std::nullopt, std::nullopt}));
  const auto tokens = live_of<live::AgentToken>(r.live);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].delta, "  Hello");
  // Every call carries the built-in prompt and starts with the user's prompt.
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].system, default_system_prompt());
  EXPECT_EQ(r.requests[0].messages.front().role, Role::User);
  EXPECT_EQ(r.requests[0].messages.back().role, Role::User);
}

TEST(AgentRun, BlankAnswerLeavesNoTextAndNoCounts) {
  // Whitespace, including U+00A0 and U+3000, counts as blank: no agent_text entry is written, and
  // with no usage event both totals stay nullopt.
  auto r = run_with({.script = {{token(" \n\t"), token("\u00a0\u3000")}}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent", "agent_turn"}));
  EXPECT_EQ(turn_of(r), (kind::AgentTurn{"test-model", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt,
                                         std::nullopt}));
}

// One response asks for two calls; only t2 with x=2 runs. Totals add across both requests: 3 + 5 =
// 8 and 4 + 6 = 10.
TEST(AgentRun, OnlyTheLastRequestedToolRuns) {
  auto r = run_with({.script = {{tool("t1", "frobnicate", {{"x", 1}}), tool("t2", "frobnicate", {{"x", 2}}),
                                 usage(3, 4, "tool_use")},
                                {token("ok"), usage(5, 6, "end_turn")}}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(kinds(r.entries),
            (std::vector<std::string>{"user_intent", "tool_call", "agent_text", "agent_turn"}));
  const auto call = last_of<kind::ToolCall>(r.entries);
  EXPECT_EQ(call.tool, "frobnicate");
  EXPECT_EQ(call.args, (nlohmann::json{{"x", 2}}));
  ASSERT_TRUE(call.result);
  ASSERT_EQ(call.result->size(), 1u);
  // The result holds a single "error" key whose text starts with kUnknown.
  EXPECT_EQ(call.result->at("error").get<std::string>().rfind(kUnknown, 0), 0u) << call.result->dump();
  EXPECT_EQ(turn_of(r), (kind::AgentTurn{"test-model", 8, 10, 0, "end_turn", 1, 1}));
  // The second call sees the unknown tool's reply as rendered journal text.
  ASSERT_EQ(r.requests.size(), 2u);
}

TEST(AgentRun, BudgetResetsThenRunsOut) {
  std::vector<Attempt> script;
  // Four attempts, each a lone tool call with a distinct argument so the repetition guard stays
  // quiet.
  for (int i = 0; i < 4; ++i) script.push_back({tool("t" + std::to_string(i), "frobnicate", {{"n", i}})});
  // Two calls per budget, one reset. Trace: calls 1-2 fill the budget, giving reset {2 calls, 0
  // resets left} and a nudge; calls 3-4 fill it again with no reset left, giving exhausted {4
  // calls, 1 reset used}. The per-budget turn counter restarts, so requests show turns 1, 2, 1, 2.
  auto r = run_with({.script = std::move(script), .limits = RunLimits{2, 1, 5}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(kinds(r.entries),
            (std::vector<std::string>{"user_intent", "tool_call", "tool_call", "turn_budget_reset", "user_intent",
                                      "tool_call", "tool_call", "turn_budget_exhausted", "agent_turn"}));
  EXPECT_EQ(last_of<kind::TurnBudgetReset>(r.entries), (kind::TurnBudgetReset{2, 0}));
  EXPECT_EQ(last_of<kind::UserIntent>(r.entries).text,
            "[turn budget exhausted at 2 tool calls; 0 resets remaining. Review the plan, summarize what you've "
            "done, and either finish the current step or stop. If you need more space, prefer plan/finish over "
            "continued exploration.]");
  EXPECT_EQ(last_of<kind::TurnBudgetExhausted>(r.entries), (kind::TurnBudgetExhausted{4, 1}));
  EXPECT_EQ(turn_of(r), (kind::AgentTurn{"test-model", std::nullopt, std::nullopt, 0, std::nullopt, 4, 4}));
  EXPECT_EQ(r.requests.size(), 4u);
  std::vector<std::uint32_t> turns;
  for (const auto& q : live_of<live::AgentProviderRequest>(r.live)) turns.push_back(q.turn);
  EXPECT_EQ(turns, (std::vector<std::uint32_t>{1, 2, 1, 2}));
  EXPECT_EQ(live_of<live::AgentTurnBudgetReset>(r.live), (std::vector<live::AgentTurnBudgetReset>{{2, 0}}));
  EXPECT_EQ(live_of<live::AgentTurnBudgetExhausted>(r.live), (std::vector<live::AgentTurnBudgetExhausted>{{4, 1}}));
}

TEST(AgentRun, ZeroIterationsResetsAndEndsWithoutAModelCall) {
  // With max_iterations 0 each budget is spent before any call, so all three resets fire back to
  // back ({0,2}, {0,1}, {0,0}) and then exhaustion {0,3}; the four user intents are the prompt
  // plus three nudges.
  auto r = run_with({.limits = RunLimits{0, 3, 5}});
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(all_of<kind::TurnBudgetReset>(r.entries),
            (std::vector<kind::TurnBudgetReset>{{0, 2}, {0, 1}, {0, 0}}));
  const auto nudges = all_of<kind::UserIntent>(r.entries);
  ASSERT_EQ(nudges.size(), 4u);
  // The nudge says "resets" for 2 but "reset" for 1, hence the prefix lengths 60 and 59.
  EXPECT_EQ(nudges[1].text.substr(0, 60), "[turn budget exhausted at 0 tool calls; 2 resets remaining. ");
  EXPECT_EQ(nudges[2].text.substr(0, 59), "[turn budget exhausted at 0 tool calls; 1 reset remaining. ");
  EXPECT_EQ(last_of<kind::TurnBudgetExhausted>(r.entries), (kind::TurnBudgetExhausted{0, 3}));
  EXPECT_EQ(kinds(r.entries).back(), "agent_turn");
}

TEST(AgentRun, FiveEqualOutcomesTripTheStreak) {
  // Five identical calls with no arguments all fail the same way, producing the key
  // "frobnicate::{}::error"; five in a row reach the limit in effect with default RunLimits.
  std::vector<Attempt> script(5, Attempt{tool("t", "frobnicate")});
  auto r = run_with({.script = std::move(script)});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(all_of<kind::ToolCall>(r.entries).size(), 5u);
  EXPECT_EQ(all_of<kind::DoomLoop>(r.entries),
            (std::vector<kind::DoomLoop>{{"frobnicate", 5, "frobnicate::{}::error"}}));
  EXPECT_EQ(last_of<kind::UserIntent>(r.entries).text,
            "[repetition guard: 5 consecutive calls with the same outcome (error) for `frobnicate::{}::error`. "
            "Stop retrying \u2014 change strategy, ask the user for guidance, or use plan/finish if the work is done.]");
  // The nudge comes right after the fifth call, and the run goes on.
  EXPECT_EQ(kinds(r.entries),
            (std::vector<std::string>{"user_intent", "tool_call", "tool_call", "tool_call", "tool_call", "tool_call",
                                      "doom_loop", "user_intent", "agent_text", "agent_turn"}));
}

TEST(AgentRun, AlternatingOutcomesTripTheCycle) {
  std::vector<Attempt> script;
  // Arguments alternate {"a":1}, {"b":1}, so no two consecutive keys match, but four calls form a
  // length-2 cycle; the DoomLoop records 4 and the latest key, which is b's.
  for (int i = 0; i < 4; ++i) script.push_back({tool("t", "frobnicate", {{i % 2 ? "b" : "a", 1}})});
  auto r = run_with({.script = std::move(script)});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(all_of<kind::DoomLoop>(r.entries),
            (std::vector<kind::DoomLoop>{{"frobnicate", 4, R"(frobnicate::{"b":1}::error)"}}));
  EXPECT_EQ(last_of<kind::UserIntent>(r.entries).text,
            R"([repetition guard: detected a length-2 cycle of repeating tool outcomes (latest: `frobnicate::{"b":1}::error`). )"
            "You're alternating between calls without making progress \u2014 change strategy, ask the user for "
            "guidance, or use plan/finish if the work is done.]");
}

TEST(AgentRun, FailedAttemptLeavesNoTextAndRunsNoTool) {
  // The first attempt streams text and a tool call, then breaks; the retry
  // answers in full. Only the retry's answer counts.
  auto r = run_with({.script = {{token("partial "), tool("t0", "frobnicate"), usage(7, 1, "x"),
                                 transient("stream chunk: reset")},
                                {token("full answer"), usage(9, 2, "end_turn")}}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent", "agent_text", "agent_turn"}));
  EXPECT_EQ(last_of<kind::AgentText>(r.entries).text, "full answer");
  // Every attempt's usage counts.
  EXPECT_EQ(turn_of(r), (kind::AgentTurn{"test-model", 16, 3, 0, "end_turn", std::nullopt, std::nullopt}));
}

TEST(AgentRun, ModelCallFailuresAreJournalled) {
  // A permanent failure ends the run with an error entry whose source is "agent", then the closing
  // turn.
  auto r = run_with({.script = {{permanent("HTTP 400 Bad Request: nope")}}});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent", "error", "agent_turn"}));
  EXPECT_EQ(last_of<kind::Error>(r.entries),
            (kind::Error{"provider error: permanent provider error: HTTP 400 Bad Request: nope", "agent"}));

  // An exception thrown inside the provider is reported the same way, its message prefixed with
  // "task: ".
  auto crashed = run_with({.script = {{act::Throw{"boom"}}}});
  EXPECT_EQ(last_of<kind::Error>(crashed.entries),
            (kind::Error{"provider error: permanent provider error: task: boom", "agent"}));
}

TEST(AgentRun, CancelMidStreamDropsTheText) {
  // Hang keeps the stream open after the first token, so only the cancel can end it; the partial
  // text and max_tokens reason are dropped and the turn closes as "cancelled".
  auto r = run_with({.script = {{token("partial"), usage(4, 2, "max_tokens"), act::Hang{}}},
                     .on_live = [](const LiveEvent& e, Notify& cancel) {
                       if (std::holds_alternative<live::AgentToken>(e)) cancel.notify_waiters();
                     }});
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.slot_cleared);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent", "agent_turn"}));
  EXPECT_EQ(turn_of(r).stop_reason, "cancelled");
}

TEST(AgentRun, CancelDuringBackOffEndsTheRun) {
  // The transient failure's response event fires the cancel while the run waits before retrying,
  // so the second attempt is never requested.
  auto r = run_with({.script = {{transient("HTTP 529: overloaded")}, {token("never")}},
                     .on_live = [](const LiveEvent& e, Notify& cancel) {
                       if (std::holds_alternative<live::AgentProviderResponse>(e)) cancel.notify_waiters();
                     }});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent", "agent_turn"}));
  EXPECT_EQ(turn_of(r).stop_reason, "cancelled");
}

TEST(AgentRun, CancelBetweenStepsIsNotLost) {
  // The cancel is given once the tool's entry is journalled, while the run
  // is between a tool call and its next model call: nothing of the run
  // waits on the notification then, and the next call would hang.
  auto r = run_with({.script = {{tool("t", "frobnicate")}, {act::Hang{}}},
                     .on_entry = [](const fs::Entry& e, Notify& cancel) {
                       if (std::holds_alternative<kind::ToolCall>(e.kind)) cancel.notify_waiters();
                     }});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(turn_of(r).stop_reason, "cancelled");
  // One counted tool call shows the tool ran to completion before the cancel ended the run at the
  // next model call.
  EXPECT_EQ(turn_of(r).tool_calls, 1u);
}

TEST(AgentRun, JournalFailureEndsWithoutClosingEntryAndFreesTheSlot) {
  // Mid-run the journal file is swapped for a directory, so the next append
  // fails; it is put back before the journal is read.
  TempDir dir;
  // Where this test session's journal file lies inside the given workspace.
  const auto journal = dir.path() / ".moxel" / "sessions" / "2026-01-02-030405-test-run" / "journal.jsonl";
  const auto aside = journal.string() + ".aside";
  // Renaming keeps the journal's contents; the directory left at its path makes the next append
  // fail.
  const auto swap_out = [&] {
    std::filesystem::rename(journal, aside);
    std::filesystem::create_directory(journal);
  };
  // swap_out runs when the first response starts, after the prompt's user_intent is written, so
  // that is the only entry left; the slot must still be released.
  auto r = run_with({.script = {{act::Do{swap_out}, token("lost"), usage(1, 1, "end_turn")}},
                     .after = [&](const TempDir&) {
                       // The placeholder directory is empty, so remove deletes it before the real
                       // file is moved back for read_all.
                       std::filesystem::remove(journal);
                       std::filesystem::rename(aside, journal);
                     }},
                    "hello", &dir);
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(r.slot_cleared);
  EXPECT_EQ(kinds(r.entries), (std::vector<std::string>{"user_intent"}));
}


// Unset settings give 64, 3 and 5; explicitly set values, zero included, are kept rather than
// replaced by the defaults.
TEST(AgentRun, LimitsComeFromTheConfigurationOrTheirDefaults) {
  config::AgentSettings unset;
  const RunLimits d = RunLimits::from(unset);
  EXPECT_EQ(std::tuple(d.max_iterations, d.max_resets, d.doom_repeat_limit), std::tuple(64u, 3u, 5u));
  config::AgentSettings set;
  set.max_iterations = 0;
  set.max_resets = 9;
  set.doom_repeat_limit = 2;
  const RunLimits l = RunLimits::from(set);
  EXPECT_EQ(std::tuple(l.max_iterations, l.max_resets, l.doom_repeat_limit), std::tuple(0u, 9u, 2u));
}

}  // namespace
}  // namespace moxel::agent
