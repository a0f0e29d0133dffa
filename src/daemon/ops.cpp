#include "daemon/ops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <fmt/format.h>

#include "agent/run.h"
#include "kernel/handle.h"
#include "permissions/gate.h"
#include "permissions/prompt.h"
#include "scripts/handle.h"
#include "util/log.h"
#include "util/log_asio.h"
#include "util/ulid.h"

namespace moxel::core::ops {

namespace net = boost::asio;
namespace proto = transport::proto;
namespace event = transport::proto::event;

namespace {

constexpr std::string_view kTarget = "moxel::core";
constexpr std::string_view kVersion = "0.0.1";

std::vector<proto::Event> one(proto::Event e) {
  std::vector<proto::Event> events;
  events.push_back(std::move(e));
  return events;
}

std::vector<proto::Event> error_reply(std::string message, std::string_view op) {
  return one(event::Error{std::move(message), std::string(op)});
}

void debug(std::string_view message, std::initializer_list<log::Field> fields = {}) {
  if (log::enabled(log::Level::Debug, kTarget)) log::event(log::Level::Debug, kTarget, message, fields);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string_view choice_text(fs::PermissionChoice c) {
  switch (c) {
    case fs::PermissionChoice::AllowOnce: return "allow_once";
    case fs::PermissionChoice::AllowSession: return "allow_session";
    case fs::PermissionChoice::AllowAlways: return "allow_always";
    case fs::PermissionChoice::Deny: return "deny";
  }
  return "";
}

proto::event::Welcome welcome(Session& s) {
  event::Welcome w{s.session_id.text(), own_pid(), std::string(kVersion), {}, {}, {}, {}};
  if (auto plan = s.plan_store->current();
      plan && (!plan->document.goal.empty() || !plan->document.steps.empty() || !plan->warnings.empty())) {
    w.plan = std::move(plan->document);
    w.plan_warnings = std::move(plan->warnings);
  }
  if (auto backlog = s.backlog_store->current(); backlog && (!backlog->document.items.empty() || !backlog->warnings.empty())) {
    w.backlog = std::move(backlog->document);
    w.backlog_warnings = std::move(backlog->warnings);
  }
  return w;
}

proto::event::Status status(Session& s) {
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(s.uptime()).count();
  return event::Status{own_pid(), s.session_id.text(), static_cast<std::uint64_t>(uptime), s.client_count(),
                       s.count_entries()};
}

// The cell-run driver: runs the cell, logs a failure, frees the run slot.
// The slot is freed as soon as the entry that ends the cell is written, before
// it is broadcast: a client that sends its next cell the moment it sees the
// last one end must not be told that a cell is still running. The client
// that sent the cell is told when it could not run (the kernel is gone) or
// its end could not be journalled, since nothing else would tell it.
net::awaitable<void> cell_run_driver(SessionHandle session, std::string cell_id, std::string language,
                                     std::string code, LateReply late) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> free_slot = [session, held] {
    if (held->exchange(false)) session->run_busy.store(false, std::memory_order_release);
  };
  auto ran = co_await session->cell_run(std::move(cell_id), std::move(language), std::move(code), free_slot);
  free_slot();
  std::optional<std::string> tell;
  if (!ran) {
    log::event(log::Level::Error, kTarget, "cell_run driver failed", {{"error", ran.error().chain_text()}});
    tell = ran.error().chain_text();
  } else if (const auto* aborted = std::get_if<CellAborted>(&*ran)) {
    if (aborted->why == CellAborted::Why::KernelGone) tell = aborted->reason;
  }
  if (tell && late) late(event::Error{std::move(*tell), std::string("cell_run")});
}

// Every task spawned here runs on a strand of its own: the runs race their
// waits with `||`, which Asio supports only within a strand.
std::vector<proto::Event> start_cell(const SessionHandle& session, proto::op::CellRun& op, LateReply late) {
  // The kernel reads its commands as lines; an id with a line break would
  // split its own command.
  if (op.cell_id && op.cell_id->find_first_of("\r\n") != std::string::npos) {
    return error_reply("invalid cell id: line breaks are not allowed", "cell_run");
  }
  if (session->run_busy.exchange(true, std::memory_order_acq_rel)) {
    return error_reply("a cell is already running", "cell_run");
  }
  std::string cell_id = cell_id_or_new(op.cell_id);
  log::Span span("cell_run", {{"cell_id", cell_id}});
  net::co_spawn(log::with_span(net::make_strand(session->pool), span),
                cell_run_driver(session, std::move(cell_id), std::move(op.language), std::move(op.code),
                                std::move(late)),
                net::detached);
  return {};
}

net::awaitable<std::vector<proto::Event>> start_agent(const SessionHandle& session, std::string prompt) {
  auto provider = session->provider();
  if (!provider) co_return error_reply("agent disabled: no provider configured", "agent_run");
  auto cancel = std::make_shared<Notify>();
  const auto& agent = session->config->agent;
  const agent::RunLimits limits{agent.max_iterations.value_or(64), agent.max_resets.value_or(3),
                                agent.doom_repeat_limit.value_or(5)};
  // Created before the notification is published: the run then sees every
  // cancel, even one that comes before it has started.
  auto run = agent::run_agent(std::move(prompt), session, std::move(provider), limits, cancel);
  {
    auto guard = co_await session->agent_cancel_mutex.lock();
    if (session->agent_in_flight.exchange(true, std::memory_order_acq_rel)) {
      co_return error_reply("an agent run is already in flight", "agent_run");
    }
    session->agent_cancel = cancel;
  }
  net::co_spawn(net::make_strand(session->pool), std::move(run), net::detached);
  co_return std::vector<proto::Event>{};
}

net::awaitable<std::vector<proto::Event>> set_autonomy(const SessionHandle& session, const std::string& text) {
  const auto level = config::parse_autonomy_level(text);
  if (!level) co_return error_reply(fmt::format("invalid autonomy level: {}", text), "set_autonomy");
  const auto current = session->autonomy->get();
  if (*level == current) co_return std::vector<proto::Event>{};
  // Journalled first: the level never changes without a record of it.
  fs::EntryKind change = fs::kind::AutonomyChanged{std::string(config::autonomy_text(current)),
                                                             std::string(config::autonomy_text(*level))};
  auto appended = co_await session->append_entry(std::move(change));
  if (!appended) {
    log::event(log::Level::Error, kTarget, "set_autonomy failed", {{"error", appended.error().chain_text()}});
    co_return error_reply(fmt::format("set_autonomy failed: {}", appended.error().message()), "set_autonomy");
  }
  session->autonomy->set(*level);
  session->emit_live(live::AutonomyChanged{std::string(config::autonomy_text(*level))});
  co_return std::vector<proto::Event>{};
}

// Stops the running script in a task of its own: the stop sequence may take
// seconds, and the connection must keep answering meanwhile.
net::awaitable<void> cancel_script(SessionHandle session) {
  std::shared_ptr<scripts::ScriptHandle> script;
  {
    auto guard = co_await session->current_script_mutex.lock();
    script = session->current_script;
  }
  if (script) co_await script->shutdown();
}

void answer(Session& s, const std::string& request_id, fs::PermissionChoice choice, std::string_view miss) {
  const bool delivered = s.prompter->resolve(request_id, choice);
  if (!delivered) {
    // Unknown, answered before, or its waiter is gone: never offered again.
    s.close_question(request_id);
    debug(miss, {{"request_id", request_id}});
  }
}

}  // namespace

std::string cell_id_or_new(const std::optional<std::string>& cell_id) {
  return cell_id ? *cell_id : ulid::generate();
}

OpReply subscribe(const SessionHandle& session, const std::optional<std::string>& from) {
  auto receiver = session->subscribe();
  auto reader = fs::JournalReader::open(session->journal_path);
  if (!reader) return one(Subscription::replay_failed(reader.error()));
  if (from) {
    // Read up to the entry named; the replay goes on after it.
    for (;;) {
      auto entry = reader->next();
      if (!entry) return one(Subscription::replay_failed(entry.error()));
      if (!*entry) {
        log::event(log::Level::Warn, kTarget, "subscribe: unknown entry id", {{"id", *from}});
        return error_reply(fmt::format("unknown entry id: {}", *from), "subscribe");
      }
      if ((*entry)->id == *from) break;
    }
  }
  // Read once the journal is open: a run that ended before has its
  // agent_turn in the replay, one that starts after reaches the client live;
  // the client believes an open run only while this says so.
  const bool agent_running = session->agent_in_flight.load(std::memory_order_acquire);
  std::optional<std::string> autonomy;
  if (const auto level = session->autonomy->get(); level != config::AutonomyLevel::L2) {
    autonomy = std::string(config::autonomy_text(level));
  }
  Subscription sub{Replay(std::move(*reader)), event::Subscribed{from, 0, autonomy, agent_running},
                   std::move(receiver), {}};
  for (auto& q : session->open_questions()) sub.open_questions.push_back(std::move(q));
  return OpReply(std::move(sub));
}

net::awaitable<OpReply> dispatch(SessionHandle session, proto::Op op, LateReply late) {
  debug("op received", {{"op", std::string(op.name())}});
  auto& s = *session;
  switch (op.index()) {
    case 0: {  // hello
      auto& hello = std::get<proto::op::Hello>(op);
      if (hello.client) debug("hello", {{"client", *hello.client}});
      co_return one(welcome(s));
    }
    case 1:  // subscribe
      co_return subscribe(session, std::get<proto::op::Subscribe>(op).from);
    case 2: {  // append
      auto appended = co_await s.append_entry(std::move(std::get<proto::op::Append>(op).entry));
      if (!appended) {
        log::event(log::Level::Error, kTarget, "append failed", {{"error", appended.error().chain_text()}});
        co_return error_reply(fmt::format("append failed: {}", appended.error().message()), "append");
      }
      debug("appended", {{"entry_id", appended->id}, {"entry_type", std::string(appended->kind.type_name())}});
      co_return std::vector<proto::Event>{};
    }
    case 3:  // ping
      co_return one(event::Pong{});
    case 4:  // status
      co_return one(status(s));
    case 5:  // cell_run
      co_return start_cell(session, std::get<proto::op::CellRun>(op), std::move(late));
    case 6: {  // cell_cancel
      auto& cancel = std::get<proto::op::CellCancel>(op);
      debug("cell_cancel", {{"cell_id", cancel.cell_id}});
      kernel::KernelCommand command = kernel::command::Cancel{cancel.cell_id};
      (void)co_await s.kernel->send_kernel_command(std::move(command));
      if (auto interrupted = s.kernel->interrupt(); !interrupted) {
        log::event(log::Level::Warn, kTarget, "kernel interrupt failed", {{"error", interrupted.error().chain_text()}});
      }
      co_return std::vector<proto::Event>{};
    }
    case 7: {  // script_cancel
      auto& cancel = std::get<proto::op::ScriptCancel>(op);
      debug("script_cancel", {{"script_id", cancel.script_id.value_or("")}});
      net::co_spawn(net::make_strand(s.pool), cancel_script(session), net::detached);
      co_return std::vector<proto::Event>{};
    }
    case 8:  // agent_run
      co_return co_await start_agent(session, std::move(std::get<proto::op::AgentRun>(op).prompt));
    case 9: {  // agent_cancel
      debug("agent_cancel");
      auto guard = co_await s.agent_cancel_mutex.lock();
      if (s.agent_cancel) s.agent_cancel->notify_waiters();
      co_return std::vector<proto::Event>{};
    }
    case 10: {  // approve_permission
      auto& a = std::get<proto::op::ApprovePermission>(op);
      debug("approve_permission", {{"request_id", a.request_id}, {"decision", std::string(choice_text(a.decision))}});
      answer(s, a.request_id, a.decision, "approve_permission: no pending request (already resolved?)");
      co_return std::vector<proto::Event>{};
    }
    case 11: {  // approve_plan
      auto& a = std::get<proto::op::ApprovePlan>(op);
      debug("approve_plan", {{"request_id", a.request_id}, {"action", std::string(proto::debug_name(a.action))}});
      const auto choice = a.action == proto::PlanAction::Approve ? fs::PermissionChoice::AllowOnce
                                                                 : fs::PermissionChoice::Deny;
      answer(s, a.request_id, choice, "approve_plan: no pending request (already resolved?)");
      co_return std::vector<proto::Event>{};
    }
    case 12: {  // edit_plan
      auto& e = std::get<proto::op::EditPlan>(op);
      debug("edit_plan", {{"request_id", e.request_id}});
      if (!s.edit_pending_plan(e.request_id, e.content)) {
        debug("edit_plan: no pending plan approval (already resolved?)", {{"request_id", e.request_id}});
      }
      co_return std::vector<proto::Event>{};
    }
    case 13:  // set_autonomy
      co_return co_await set_autonomy(session, std::get<proto::op::SetAutonomy>(op).level);
  }
  co_return std::vector<proto::Event>{};
}

}  // namespace moxel::core::ops
