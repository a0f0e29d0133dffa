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
#include "util/overloaded.h"
#include "util/ulid.h"
#include "util/version.h"

namespace moxel::core::ops {

namespace net = boost::asio;
namespace proto = transport::proto;
namespace event = transport::proto::event;

namespace {

constexpr std::string_view kTarget = "moxel::core";

std::vector<proto::Event> one(proto::Event e) {
  std::vector<proto::Event> events;
  events.push_back(std::move(e));
  return events;
}

std::vector<proto::Event> error_reply(std::string message, std::string_view op) {
  return one(event::Error{std::move(message), std::string(op)});
}

std::vector<proto::Event> nothing() { return {}; }

// A reply known at once, in the task form every operation's reply takes.
net::awaitable<OpReply> ready(OpReply reply) { co_return reply; }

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
net::awaitable<void> cell_run_driver(SessionHandle session, RunSlot slot, std::string cell_id,
                                     std::string language, std::string code, LateReply late) {
  std::function<void()> free_slot = [&slot] { slot.release(); };
  auto ran = co_await session->cell_run(std::move(cell_id), std::move(language), std::move(code), free_slot);
  slot.release();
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
  RunSlot slot = session->run_busy.take();
  if (!slot) return error_reply("a cell is already running", "cell_run");
  std::string cell_id = cell_id_or_new(op.cell_id);
  log::Span span("cell_run", {{"cell_id", cell_id}});
  net::co_spawn(log::with_span(net::make_strand(session->pool), span),
                cell_run_driver(session, std::move(slot), std::move(cell_id), std::move(op.language),
                                std::move(op.code), std::move(late)),
                net::detached);
  return {};
}

net::awaitable<OpReply> start_agent(SessionHandle session, std::string prompt) {
  auto provider = session->provider();
  if (!provider) co_return error_reply("agent disabled: no provider configured", "agent_run");
  auto cancel = std::make_shared<Notify>();
  const auto limits = agent::RunLimits::from(session->config->agent);
  // Created before the notification is published: the run then sees every
  // cancel, even one that comes before it has started.
  auto run = agent::run_agent(std::move(prompt), session, std::move(provider), limits, cancel);
  if (!co_await session->agent_slot.start(std::move(cancel))) {
    co_return error_reply("an agent run is already in flight", "agent_run");
  }
  net::co_spawn(net::make_strand(session->pool), std::move(run), net::detached);
  co_return nothing();
}

net::awaitable<OpReply> set_autonomy(SessionHandle session, const std::string& text) {
  const auto level = config::parse_autonomy_level(text);
  if (!level) co_return error_reply(fmt::format("invalid autonomy level: {}", text), "set_autonomy");
  const auto current = session->autonomy->get();
  if (*level == current) co_return nothing();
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
  co_return nothing();
}

// Stops the running script in a task of its own: the stop sequence may take
// seconds, and the connection must keep answering meanwhile.
net::awaitable<void> cancel_script(SessionHandle session) {
  auto script = co_await session->current_script.get();
  if (script) co_await script->shutdown();
}

net::awaitable<OpReply> append_op(Session& s, proto::op::Append& op) {
  auto appended = co_await s.append_entry(std::move(op.entry));
  if (!appended) {
    log::event(log::Level::Error, kTarget, "append failed", {{"error", appended.error().chain_text()}});
    co_return error_reply(fmt::format("append failed: {}", appended.error().message()), "append");
  }
  log::event(log::Level::Debug, kTarget, "appended",
             {{"entry_id", appended->id}, {"entry_type", std::string(appended->kind.type_name())}});
  co_return nothing();
}

net::awaitable<OpReply> cell_cancel(Session& s, const proto::op::CellCancel& op) {
  log::event(log::Level::Debug, kTarget, "cell_cancel", {{"cell_id", op.cell_id}});
  kernel::KernelCommand command = kernel::command::Cancel{op.cell_id};
  (void)co_await s.kernel->send_kernel_command(std::move(command));
  if (auto interrupted = s.kernel->interrupt(); !interrupted) {
    log::event(log::Level::Warn, kTarget, "kernel interrupt failed", {{"error", interrupted.error().chain_text()}});
  }
  co_return nothing();
}

net::awaitable<OpReply> agent_cancel(Session& s) {
  log::event(log::Level::Debug, kTarget, "agent_cancel");
  co_await s.agent_slot.cancel();
  co_return nothing();
}

void answer(Session& s, const std::string& request_id, fs::PermissionChoice choice, std::string_view miss) {
  const bool delivered = s.prompter->resolve(request_id, choice);
  if (!delivered) {
    // Unknown, answered before, or its waiter is gone: never offered again.
    s.questions.close(request_id);
    log::event(log::Level::Debug, kTarget, miss, {{"request_id", request_id}});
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
  const bool agent_running = session->agent_slot.in_flight();
  std::optional<std::string> autonomy;
  if (const auto level = session->autonomy->get(); level != config::AutonomyLevel::L2) {
    autonomy = std::string(config::autonomy_text(level));
  }
  Subscription sub{Replay(std::move(*reader)), event::Subscribed{from, 0, autonomy, agent_running},
                   std::move(receiver), {}};
  for (auto& q : session->questions.list()) sub.open_questions.push_back(std::move(q));
  return OpReply(std::move(sub));
}

net::awaitable<OpReply> dispatch(SessionHandle session, proto::Op op, LateReply late) {
  log::event(log::Level::Debug, kTarget, "op received", {{"op", std::string(op.name())}});
  auto& s = *session;
  namespace o = proto::op;
  // Each arm gives the task that makes its reply (`ready` when the reply is
  // known at once); what it borrows from `op` and `session` lives in this
  // frame until that task has ended.
  auto reply = std::visit(
      Overloaded{
          [&](o::Hello& hello) {
            if (hello.client) log::event(log::Level::Debug, kTarget, "hello", {{"client", *hello.client}});
            return ready(one(welcome(s)));
          },
          [&](o::Subscribe& sub) { return ready(subscribe(session, sub.from)); },
          [&](o::Append& append) { return append_op(s, append); },
          [&](o::Ping&) { return ready(one(event::Pong{})); },
          [&](o::Status&) { return ready(one(status(s))); },
          [&](o::CellRun& run) { return ready(start_cell(session, run, std::move(late))); },
          [&](o::CellCancel& cancel) { return cell_cancel(s, cancel); },
          [&](o::ScriptCancel& cancel) {
            log::event(log::Level::Debug, kTarget, "script_cancel", {{"script_id", cancel.script_id.value_or("")}});
            net::co_spawn(net::make_strand(s.pool), cancel_script(session), net::detached);
            return ready(nothing());
          },
          [&](o::AgentRun& run) { return start_agent(session, std::move(run.prompt)); },
          [&](o::AgentCancel&) { return agent_cancel(s); },
          [&](o::ApprovePermission& a) {
            log::event(log::Level::Debug, kTarget, "approve_permission",
                       {{"request_id", a.request_id}, {"decision", std::string(choice_text(a.decision))}});
            answer(s, a.request_id, a.decision, "approve_permission: no pending request (already resolved?)");
            return ready(nothing());
          },
          [&](o::ApprovePlan& a) {
            log::event(log::Level::Debug, kTarget, "approve_plan",
                       {{"request_id", a.request_id}, {"action", std::string(proto::debug_name(a.action))}});
            const auto choice =
                a.action == proto::PlanAction::Approve ? fs::PermissionChoice::AllowOnce : fs::PermissionChoice::Deny;
            answer(s, a.request_id, choice, "approve_plan: no pending request (already resolved?)");
            return ready(nothing());
          },
          [&](o::EditPlan& e) {
            log::event(log::Level::Debug, kTarget, "edit_plan", {{"request_id", e.request_id}});
            if (!s.edit_pending_plan(e.request_id, e.content)) {
              log::event(log::Level::Debug, kTarget, "edit_plan: no pending plan approval (already resolved?)",
                         {{"request_id", e.request_id}});
            }
            return ready(nothing());
          },
          [&](o::SetAutonomy& set) { return set_autonomy(session, set.level); },
      },
      op);
  co_return co_await std::move(reply);
}

}  // namespace moxel::core::ops
