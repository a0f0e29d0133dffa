/*
 * Holds the shared steps of the tool frame: the plan check used by the file writers, and
 * authorize. authorize builds a gate from the session's permission store and autonomy level. If
 * the gate neither allows nor denies, it runs a question with the user, publishing pending and
 * resolved events around the answer. Every outcome except a plain allow is journalled through
 * journal_decision. Grants the user picks are written to the permission store, so a later gate
 * check may pass the same tool and scope without asking.
 */
#include "agent/tools/frame.h"

#include "core/session.h"
#include "permissions/prompt.h"
#include "permissions/store.h"

namespace moxel::agent::tools {

namespace net = boost::asio;
using fs::PermissionChoice;

std::optional<ToolOutcome> require_active_plan(core::Session& session, std::string_view what, const std::string& key) {
  // Only the steps count: a finished plan that still has steps passes. A
  // store failure is not shown; the model is told to make a plan.
  auto current = session.plan_store->current();
  if (current && !current->document.steps.empty()) return std::nullopt;
  return ToolOutcome::err(ToolError::of(ToolError::Kind::PlanRequired, std::string(what)), key);
}

namespace {

// Writes one permission_decision entry. An empty request_id marks a gate denial, which never
// opened a question.
net::awaitable<Result<void>> journal_decision(core::Session& s, const permissions::GateRequest& r,
                                              std::string request_id, PermissionChoice choice, std::string actor) {
  // Named first: g++ 12 double-destroys a converted temporary in co_await.
  fs::EntryKind decision = fs::kind::PermissionDecision{std::move(request_id), r.tool, r.scope, choice, std::move(actor)};
  auto appended = co_await s.append_entry(std::move(decision));
  if (!appended) co_return fail(appended.error());
  co_return Result<void>{};
}

}  // namespace

net::awaitable<Result<Permission>> authorize(core::SessionHandle session, permissions::GateRequest request) {
  auto& s = *session;
  const permissions::Gate gate(s.permissions, s.autonomy);
  const auto decision = gate.check(request);
  using Kind = permissions::GateDecision::Kind;
  // A plain allow writes nothing to the journal and carries no plan text.
  if (decision.kind == Kind::Allow) co_return Permission{true, {}, std::nullopt};
  if (decision.kind == Kind::Deny) {
    // An automatic denial is journalled under actor "auto" with an empty request id. The gate's
    // own reason becomes the denial reason.
    auto journalled = co_await journal_decision(s, request, "", PermissionChoice::Deny, "auto");
    if (!journalled) co_return fail(journalled.error());
    co_return Permission{false, decision.reason, std::nullopt};
  }

  // The question is opened first so the permission_request entry can carry its id. If that append
  // fails, the question is left open and not published.
  auto question = s.prompter->request();
  const std::string id = question.request_id;
  {
    fs::EntryKind asked = fs::kind::PermissionRequest{id, request.tool, request.scope, request.rationale};
    auto appended = co_await s.append_entry(std::move(asked));
    if (!appended) co_return fail(appended.error());
  }
  // Plan text is held only when the request carries both the plan marker and its markdown, so
  // take_plan later returns the text as the user may have rewritten it.
  const bool holds_plan = request.plan && request.plan_markdown;
  if (holds_plan) s.questions.hold_plan(id, *request.plan_markdown);
  s.emit_live(core::live::PermissionPending{id, request.tool, request.scope, request.rationale, request.plan,
                                            request.plan_markdown});

  // There is no deadline. An empty answer means the channel closed before anyone replied.
  const auto answer = co_await question.receiver.recv();
  if (!answer) {
    auto plan_text = s.questions.take_plan(id);
    // Nobody will answer it now; clients that subscribe later are not asked.
    s.questions.close(id);
    auto journalled = co_await journal_decision(s, request, id, PermissionChoice::Deny, "auto");
    if (!journalled) co_return fail(journalled.error());
    co_return Permission{false, "approval cancelled", std::move(plan_text)};
  }

  // The question was answered: however the rest goes, clients stop showing
  // it and the held plan text is released.
  auto plan_text = holds_plan ? s.questions.take_plan(id) : std::nullopt;
  // Captures by reference and runs on the store-failure path as well as the normal one, so clients
  // stop showing the question either way.
  const auto settle = [&] { s.emit_live(core::live::PermissionResolved{id, *answer}); };
  if (*answer == PermissionChoice::AllowAlways) {
    // An "always" grant must be stored first. If storing fails, the call ends as an error and the
    // decision is not journalled, though it is still published.
    if (auto stored = s.permissions->allow_always(request.tool, request.scope); !stored) {
      settle();
      co_return fail(stored.error());
    }
  } else if (*answer == PermissionChoice::AllowSession) {
    // A session grant's result is not checked, so it cannot fail the call.
    s.permissions->allow_session(request.tool, request.scope);
  }
  auto journalled = co_await journal_decision(s, request, id, *answer, "user");
  // Published after the journal attempt, even when that attempt failed.
  settle();
  if (!journalled) co_return fail(journalled.error());
  // A denial still returns the plan text, so the caller sees what was refused.
  if (*answer == PermissionChoice::Deny) co_return Permission{false, "user denied", std::move(plan_text)};
  co_return Permission{true, {}, std::move(plan_text)};
}

}  // namespace moxel::agent::tools
