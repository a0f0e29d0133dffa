/*
 * Runs one agent turn. The user's prompt is journalled, then model calls and tool runs alternate
 * until the model asks for no tool, the turn budget runs out, a cancel fires or a call fails.
 * Before each call the conversation is rebuilt from the whole journal plus the run's tool
 * exchanges. The answer streams from a spawned provider task through a channel, and the requested
 * tool's outcome goes to a repetition detector that can add nudge entries. Counters gathered
 * across all passes end in one agent-turn entry, and run_task then frees the session's agent slot
 * whether the run succeeded or failed.
 */
#include "agent/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "agent/call.h"
#include "agent/context.h"
#include "agent/doom_loop.h"
#include "agent/env_block.h"
#include "agent/provider/provider.h"
#include "agent/tools/tools.h"
#include "config/config.h"
#include "core/live_event.h"
#include "core/session.h"
#include "util/log.h"
#include "util/log_asio.h"
#include "util/task.h"
#include "util/utf8.h"

namespace moxel::agent {

namespace net = boost::asio;

namespace {

constexpr std::string_view kTarget = "moxel::agent";
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Clamps at the maximum instead of wrapping: a = max-1, b = 5 gives max, since max-1 > max-5.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return a > kMaxU32 - b ? kMaxU32 : a + b; }
// The 64-bit product cannot overflow (max·max < 2^64) and is then clamped; 2 · 3,000,000,000 = 6e9
// > max gives max.
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  return p > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(p);
}
// Lets zero counters become absent fields in the final agent-turn entry instead of literal zeros.
std::optional<std::uint32_t> unless_zero(std::uint32_t n) { return n == 0 ? std::nullopt : std::optional(n); }

// The conversation of one model call, rebuilt from the whole journal.
std::vector<Message> build_conversation(core::Session& session, std::vector<context::ToolExchange>& exchanges,
                                        const std::string& env) {
  // The journal is read afresh on every call, so answers, tool entries and nudges appended in
  // earlier steps of this run are part of it.
  const auto entries = session.read_all();
  // Works on the run's own exchange vector, so whatever it changes carries over into every later
  // call.
  context::dedupe_unchanged_reads(exchanges);
  auto messages = context::build_messages(entries, exchanges);
  messages = context::inject_env_block(std::move(messages), env);
  // A plan that cannot be loaded is left out of this call.
  if (auto plan = session.plan_store->current()) {
    messages = context::inject_plan(std::move(messages), plan->document, plan->warnings);
  }
  // Done after the env and plan injections so that the injected messages are also covered by the
  // ordering.
  run::ensure_user_first(messages);
  run::ensure_user_last(messages);
  return messages;
}

// "ok", "empty" (a glob or grep that found nothing) or "error".
std::string_view outcome_class(const std::string& tool, const tools::ToolOutcome& outcome) {
  if (outcome.is_error) return "error";
  // Relies on the rendered glob/grep reply carrying a matches="0" attribute; a search with no hits
  // then gets its own class, so repeating it is tracked apart from searches that found something.
  if ((tool == "glob" || tool == "grep") && outcome.content.find("matches=\"0\"") != std::string::npos) return "empty";
  return "ok";
}

// Summed over every model call and tool step of one run; stop_reason keeps the last value
// reported, and `cancelled` overrides it in the final entry.
struct Totals {
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::string> stop_reason;
  bool cancelled = false;
};

// Appends one entry and gives its id. Callers build the kind as a named
// value first: g++ 12 mishandles converted temporaries inside co_await.
net::awaitable<Result<std::string>> journal(core::Session& session, fs::EntryKind kind) {
  auto entry = co_await session.append_entry(std::move(kind));
  if (!entry) co_return fail(entry.error());
  co_return std::move(entry->id);
}

// Records a failure as an Error entry tagged "agent"; only a failure to write the journal itself
// comes back as an error.
net::awaitable<Result<void>> journal_error(core::Session& session, std::string message) {
  fs::EntryKind kind = fs::kind::Error{std::move(message), std::string("agent")};
  auto written = co_await journal(session, std::move(kind));
  if (!written) co_return fail(written.error());
  co_return Result<void>{};
}

// One model call: streams the answer into `answer` and `pending` (the last
// tool call asked for). False when the run is to end here (cancelled, or
// the call failed and that was journalled); an error when the journal failed.
net::awaitable<Result<bool>> model_call(core::SessionHandle session, std::shared_ptr<Provider> provider,
                                        const std::vector<ToolSpec>& tools, std::vector<Message> messages,
                                        std::uint32_t turn, const CancelSignal& cancel, Totals& totals,
                                        std::string& answer, std::optional<ToolUse>& pending) {
  auto& s = *session;
  // The provider task sends stream events through this bounded channel; its final result is stored
  // in `slot`, which is read only after the task is joined.
  auto [to_run, from_call] = mpsc::channel<CallEvent>(kStreamChannel);
  auto slot = std::make_shared<TaskResult<ProviderResult<>>>();
  CallInputs inputs{*s.system_prompt, std::move(messages), tools, provider, session, turn};
  auto call = provider_call_task(std::move(inputs), std::move(to_run), cancel);
  auto body = store_result(std::move(call), slot);
  const auto executor = co_await net::this_coro::executor;
  const auto call_task = TaskHandle::spawn(executor, "provider call", std::move(body));
  // Reset so a cancel or failure never leaves output from an earlier call.
  answer.clear();
  pending.reset();

  for (;;) {
    // The cancel is tried first on every pass. The call task is left to end
    // on its own; dropping `from_call` makes its later sends fail.
    if (cancel.fired()) {
      totals.cancelled = true;
      answer.clear();
      pending.reset();
      co_return false;
    }
    // Queued events are drained without waiting; the coroutine suspends only when the channel is
    // empty but not yet closed.
    if (auto event = from_call.try_recv()) {
      if (std::holds_alternative<NewAttempt>(*event)) {
        // A retry: the failed attempt's text and tool call are void.
        answer.clear();
        pending.reset();
      } else if (auto* token = std::get_if<stream_event::Token>(&std::get<StreamEvent>(*event))) {
        answer += token->text;
        s.emit_live(core::live::AgentToken{std::move(token->text)});
      } else if (auto* use = std::get_if<ToolUse>(&std::get<StreamEvent>(*event))) {
        pending = std::move(*use);
      } else {
        // Usage is taken as the only remaining kind. Token counts add up across calls and retries
        // (input 1200 then 900 gives 2100), while each usage event replaces the stop reason.
        const auto& usage = std::get<stream_event::Usage>(std::get<StreamEvent>(*event));
        if (usage.input_tokens) totals.input_tokens = sat_add(totals.input_tokens, *usage.input_tokens);
        if (usage.output_tokens) totals.output_tokens = sat_add(totals.output_tokens, *usage.output_tokens);
        totals.stop_reason = usage.stop_reason;
      }
      continue;
    }
    // Exhausted means the sender is gone and nothing is queued, so the provider task has finished
    // sending.
    if (from_call.exhausted()) break;
    co_await cancel.ready_or_cancelled(from_call);
  }

  // The task must have ended before `slot` can be read.
  co_await call_task.join();
  // No stored value means the task ended without producing a result; its failure text, or a
  // placeholder, is journalled and the run ends without an error.
  if (!slot->value) {
    const auto what = slot->failure.empty() ? std::string("ended without a result") : slot->failure;
    log::event(log::Level::Warn, kTarget, "provider task panicked", {{"error", what}});
    auto message = fmt::format("provider task crashed: {}", what);
    if (auto w = co_await journal_error(s, std::move(message)); !w) co_return fail(w.error());
    co_return false;
  }
  const auto& result = *slot->value;
  if (!result) {
    // A cancelled provider call is only counted, not journalled as an error.
    if (result.error().is_cancelled()) {
      totals.cancelled = true;
      co_return false;
    }
    log::event(log::Level::Warn, kTarget, "provider call failed", {{"error", result.error().display()}});
    auto message = fmt::format("provider error: {}", result.error().display());
    if (auto w = co_await journal_error(s, std::move(message)); !w) co_return fail(w.error());
    co_return false;
  }
  co_return true;
}

// Runs the asked-for tool and records it: the tool's own entry or a
// `tool_call` entry, the repetition check and the run's exchange record.
net::awaitable<Result<void>> tool_step(core::SessionHandle session, ToolUse call, DoomLoopDetector& guard,
                                       std::vector<context::ToolExchange>& exchanges, Totals& totals) {
  auto& s = *session;
  // Counted before dispatch, so unknown tools and failed dispatches count as calls too.
  totals.tool_calls = sat_add(totals.tool_calls, 1);
  log::event(log::Level::Debug, kTarget, "dispatching tool", {{"tool", call.name}, {"id", call.id}});

  Result<tools::ToolOutcome> dispatched = fail("no tool ran");
  if (const auto wrapper = tools::find_tool(call.name)) {
    // Copied because call.input is still needed for the journal record and the exchange.
    nlohmann::json input = call.input;
    dispatched = co_await wrapper(session, std::move(input));
  } else {
    dispatched = tools::unknown_tool(call.name, call.input);
  }
  // A failed dispatch is counted as an error and journalled, then the step ends: no repetition
  // check and no exchange record.
  if (!dispatched) {
    log::event(log::Level::Warn, kTarget, "tool dispatch failed", {{"error", dispatched.error().chain_text()}});
    totals.tool_errors = sat_add(totals.tool_errors, 1);
    auto message = fmt::format("tool {} failed: {}", call.name, dispatched.error().message());
    co_return co_await journal_error(s, std::move(message));
  }
  auto& outcome = *dispatched;
  if (outcome.is_error) totals.tool_errors = sat_add(totals.tool_errors, 1);

  // Tools that journal their own entry set entry_id; for the others a generic tool_call entry
  // stores the content under "content" or "error".
  if (!outcome.entry_id) {
    nlohmann::json result = {{outcome.is_error ? "error" : "content", outcome.content}};
    fs::EntryKind kind = fs::kind::ToolCall{call.name, call.input, std::move(result)};
    // The call has been made: a failed record of it does not end the run.
    if (auto id = co_await journal(s, std::move(kind))) outcome.entry_id = std::move(*id);
  }

  const auto cls = outcome_class(call.name, outcome);
  // The tool's key joined with the outcome class, so the same call succeeding and failing count as
  // different outcomes: key K with class "empty" gives "K::empty".
  const auto key = fmt::format("{}::{}", outcome.key, cls);
  const auto signal = guard.observe(key);
  // Both loop signals journal a DoomLoop entry and a nudge as a user intent that the next model
  // call reads; clearing the guard stops the same streak from being reported again on the next
  // step.
  if (const auto* streak = std::get_if<doom::Streak>(&signal)) {
    fs::EntryKind loop = fs::kind::DoomLoop{call.name, streak->count, key};
    if (auto w = co_await journal(s, std::move(loop)); !w) co_return fail(w.error());
    fs::EntryKind nudge = fs::kind::UserIntent{streak_nudge(streak->count, cls, key)};
    if (auto w = co_await journal(s, std::move(nudge)); !w) co_return fail(w.error());
    guard.clear();
  } else if (const auto* cycle = std::get_if<doom::Cycle>(&signal)) {
    // A cycle is recorded as two full periods of calls, so period 3 gives a count of 6.
    fs::EntryKind loop = fs::kind::DoomLoop{call.name, sat_mul(2, cycle->period), key};
    if (auto w = co_await journal(s, std::move(loop)); !w) co_return fail(w.error());
    fs::EntryKind nudge = fs::kind::UserIntent{cycle_nudge(cycle->period, key)};
    if (auto w = co_await journal(s, std::move(nudge)); !w) co_return fail(w.error());
    guard.clear();
  }

  // An exchange is kept only when there is an entry to point to; if writing the tool_call entry
  // failed, the call is missing from later conversations' exchanges.
  if (outcome.entry_id) {
    exchanges.push_back(context::ToolExchange{*outcome.entry_id, call.id, call.name, call.input,
                                              outcome.content, outcome.is_error});
  }
  co_return Result<void>{};
}

net::awaitable<Result<void>> run_agent_inner(std::string prompt, core::SessionHandle session,
                                             std::shared_ptr<Provider> provider, RunLimits limits,
                                             CancelSignal cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto& s = *session;
  {
    // Journalled first so that the first conversation build already contains the prompt.
    fs::EntryKind intent = fs::kind::UserIntent{std::move(prompt)};
    if (auto w = co_await journal(s, std::move(intent)); !w) co_return fail(w.error());
  }
  const auto tool_list = tools::registry();
  DoomLoopDetector guard(limits.doom_repeat_limit);
  const auto env = env_block::render_env_block(s.paths.root);
  std::vector<context::ToolExchange> exchanges;
  // `window` counts model calls since the last budget reset, and `resets` counts the resets used.
  std::uint32_t window = 0;
  std::uint32_t resets = 0;
  Totals totals;

  for (;;) {
    // A cancel given while a tool ran, or between steps, ends the run here.
    if (cancel.fired()) {
      totals.cancelled = true;
      break;
    }
    // With max_iterations 25 and max_resets 2: after 25 calls a reset with 1 remaining, after 50 a
    // reset with 0 remaining, and after 75 exhaustion with total 25·(2+1) = 75 and resets 2.
    if (window >= limits.max_iterations) {
      if (resets < limits.max_resets) {
        const std::uint32_t remaining = limits.max_resets - (resets + 1);
        fs::EntryKind reset = fs::kind::TurnBudgetReset{limits.max_iterations, remaining};
        if (auto w = co_await journal(s, std::move(reset)); !w) co_return fail(w.error());
        fs::EntryKind nudge = fs::kind::UserIntent{budget_nudge(limits.max_iterations, remaining)};
        if (auto w = co_await journal(s, std::move(nudge)); !w) co_return fail(w.error());
        s.emit_live(core::live::AgentTurnBudgetReset{limits.max_iterations, remaining});
        resets = sat_add(resets, 1);
        window = 0;
        // Repetitions from before a reset do not count toward a loop after it.
        guard.clear();
        continue;
      }
      const std::uint32_t total = sat_mul(limits.max_iterations, sat_add(resets, 1));
      fs::EntryKind exhausted = fs::kind::TurnBudgetExhausted{total, resets};
      if (auto w = co_await journal(s, std::move(exhausted)); !w) co_return fail(w.error());
      s.emit_live(core::live::AgentTurnBudgetExhausted{total, resets});
      break;
    }
    ++window;

    auto messages = build_conversation(s, exchanges, env);
    std::string answer;
    std::optional<ToolUse> pending;
    auto answered =
        co_await model_call(session, provider, tool_list, std::move(messages), window, cancel, totals, answer, pending);
    if (!answered) co_return fail(answered.error());
    // False ends the run normally; the failure, if any, is already journalled.
    if (!*answered) break;

    // Answers that are empty or only white space are not journalled.
    if (!is_blank(answer)) {
      fs::EntryKind text = fs::kind::AgentText{std::move(answer)};
      if (auto w = co_await journal(s, std::move(text)); !w) co_return fail(w.error());
    }
    // No tool asked for means the model has finished.
    if (!pending) break;
    // Checked again so that no tool starts after a cancel that arrived during the answer.
    if (cancel.fired()) {
      totals.cancelled = true;
      break;
    }
    auto step = co_await tool_step(session, std::move(*pending), guard, exchanges, totals);
    if (!step) co_return fail(step.error());
  }

  // Each break reaches this point, so the agent-turn entry is written on every exit except a
  // failed journal write.
  const auto duration_ms = elapsed_ms(start);
  fs::EntryKind turn = fs::kind::AgentTurn{provider->model(),
                                           unless_zero(totals.input_tokens),
                                           unless_zero(totals.output_tokens),
                                           duration_ms,
                                           totals.cancelled ? std::optional<std::string>("cancelled") : totals.stop_reason,
                                           unless_zero(totals.tool_calls),
                                           unless_zero(totals.tool_errors)};
  if (auto w = co_await journal(s, std::move(turn)); !w) co_return fail(w.error());
  co_return Result<void>{};
}

// The inner run is spawned on an executor bound to the log span so its events carry the span; an
// exception from it is rethrown by use_awaitable and turned into a logged failure.
net::awaitable<void> run_task(std::string prompt, core::SessionHandle session, std::shared_ptr<Provider> provider,
                              RunLimits limits, CancelSignal cancel) {
  Result<void> outcome;
  try {
    const log::Span span("agent_run", {{"model", provider->model()}});
    const auto pool = co_await net::this_coro::executor;
    const auto executor = log::with_span(pool, span);
    auto inner = run_agent_inner(std::move(prompt), session, std::move(provider), limits, std::move(cancel));
    outcome = co_await net::co_spawn(executor, std::move(inner), net::use_awaitable);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  if (!outcome) log::event(log::Level::Error, kTarget, "agent run failed", {{"error", outcome.error().chain_text()}});
  co_await session->agent_slot.finish();
}

}  // namespace

// A plain function returning the coroutine, so the CancelSignal is built from the Notify at call
// time.
net::awaitable<void> run_agent(std::string prompt, core::SessionHandle session, std::shared_ptr<Provider> provider,
                               RunLimits limits, std::shared_ptr<Notify> cancel) {
  // The ticket is taken here, when the run is created, not when it starts.
  return run_task(std::move(prompt), std::move(session), std::move(provider), limits, CancelSignal(std::move(cancel)));
}

// The plural follows the count: 1 gives "1 reset remaining", 0 gives "0 resets remaining".
std::string budget_nudge(std::uint32_t max_iterations, std::uint32_t resets_remaining) {
  return fmt::format(
      "[turn budget exhausted at {} tool calls; {} reset{} remaining. Review the plan, summarize what you've done, "
      "and either finish the current step or stop. If you need more space, prefer plan/finish over continued "
      "exploration.]",
      max_iterations, resets_remaining, resets_remaining == 1 ? "" : "s");
}

std::string streak_nudge(std::uint32_t count, std::string_view outcome_class, std::string_view key) {
  return fmt::format(
      "[repetition guard: {} consecutive calls with the same outcome ({}) for `{}`. Stop retrying \u2014 change "
      "strategy, ask the user for guidance, or use plan/finish if the work is done.]",
      count, outcome_class, key);
}

// Gives the period itself, while the DoomLoop entry records twice that.
std::string cycle_nudge(std::uint32_t period, std::string_view key) {
  return fmt::format(
      "[repetition guard: detected a length-{} cycle of repeating tool outcomes (latest: `{}`). You're alternating "
      "between calls without making progress \u2014 change strategy, ask the user for guidance, or use plan/finish "
      "if the work is done.]",
      period, key);
}

// Each unset setting falls back to the matching field of a default-constructed RunLimits.
RunLimits RunLimits::from(const config::AgentSettings& settings) {
  const RunLimits d;
  return RunLimits{settings.max_iterations.value_or(d.max_iterations), settings.max_resets.value_or(d.max_resets),
                   settings.doom_repeat_limit.value_or(d.doom_repeat_limit)};
}

// Walks the text code point by code point; next_code_point must advance i, as the loop has no
// other step. The empty string counts as blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!utf8::is_white_space(utf8::next_code_point(text, i))) return false;
  }
  return true;
}

}  // namespace moxel::agent
