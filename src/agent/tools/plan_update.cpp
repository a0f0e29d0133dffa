// The plan tool's update and finish.

#include <fmt/format.h>

#include "agent/tools/plan_commits.h"
#include "agent/tools/plan_tool.h"
#include "agent/tools/frame.h"
#include "core/session.h"
#include "plans/render.h"
#include "util/utf8.h"

namespace moxel::agent::plan_tool {

namespace net = boost::asio;
using plans::StepStatus;
using tools::ToolError;
using tools::ToolOutcome;
using tools::xml_escape;

namespace {

// Appended to the reply of every update that moves a step to done (the check below does not look
// at the old status), after any commit outcomes, so the model is nudged to record loose ends
// before moving on.
constexpr std::string_view kBacklogReminder =
    "<backlog_reminder>If this step surfaced anything the plan won't address (a diagnostic finding, a methodology "
    "concern, a stray idea), call backlog(op=\"add\") now before starting the next step.</backlog_reminder>";

// Missing and white-space-only text both count as blank, so a `result` of "  " does not satisfy
// status=done.
bool blank(const std::optional<std::string>& text) { return !text || !utf8::has_non_white_space(*text); }

ToolOutcome invalid_transition(std::string detail, std::string key) {
  return ToolOutcome::err(ToolError::of(ToolError::Kind::InvalidPlanTransition, std::move(detail)), std::move(key));
}

// A commit was made but the plan could not be saved: the journal keeps the
// commit and says that the plan does not show it.
net::awaitable<void> journal_unsaved_commits(core::Session& s, const std::string& step_id,
                                             const std::optional<CommitAttempt>& sync,
                                             const std::optional<CommitAttempt>& step, const plans::StoreError& error) {
  // Holds the short shas of the commits actually made, the sync commit first, so the closing error
  // entry lists them in that order.
  std::vector<std::string> shas;
  // Walks the addresses of the two optionals, so the pointer comparison on the next lines can tell
  // the sync attempt from the step attempt.
  for (const auto* attempt : {&sync, &step}) {
    if (!*attempt || !(*attempt)->made_commit()) continue;
    const auto kind = attempt == &sync ? fs::CommitKind::Sync : fs::CommitKind::Step;
    // This relies on made_commit() meaning the outcome holds Committed; otherwise std::get would
    // throw std::bad_variant_access.
    shas.push_back(std::get<fs::commit_outcome::Committed>((*attempt)->outcome).short_sha);
    fs::EntryKind committed = fs::kind::GitCommit{kind, step_id, (*attempt)->outcome};
    (void)co_await s.append_entry(std::move(committed));
  }
  // When no commit was made, nothing is journalled here; the store error returned by the caller is
  // then the only report.
  if (shas.empty()) co_return;
  // Worked example: step "S2" with a sync commit abc1234 and a step commit def5678 gives "plan
  // update of step S2 committed abc1234, def5678 but the plan was not saved: …", tagged "plan".
  fs::EntryKind noted = fs::kind::Error{
      fmt::format("plan update of step {} committed {} but the plan was not saved: {}", step_id,
                  fmt::join(shas, ", "), error.message()),
      std::string("plan")};
  (void)co_await s.append_entry(std::move(noted));
}

}  // namespace

// Every validation runs before the step is changed or any commit is attempted. A rejected call
// therefore touches neither git nor plan.md. The step is edited only in the in-memory copy, which
// is thrown away on any early return.
net::awaitable<ToolOutcome> plan_update(core::SessionHandle session, std::string key, PlanInput input) {
  auto& s = *session;
  // Dereferenced unchecked: the caller must already have found `step_id` and `status` in the
  // input.
  const std::string& step_id = *input.step_id;
  auto current = s.plan_store->current();
  if (!current) co_return ToolOutcome::err(plan_store_err(current.error()), key);
  plans::Plan plan = std::move(current->document);
  // A plan without steps counts as no active plan, even when it has a goal.
  if (plan.steps.empty()) co_return ToolOutcome::err(ToolError::of(ToolError::Kind::NoActivePlan), key);

  const auto next = plans::step_status_from_lenient(*input.status);
  if (!next) co_return ToolOutcome::err(ToolError::bad_input(fmt::format("unknown status `{}`", *input.status)), key);
  // These status checks come before the step lookup, so an unknown step id can be reported as one
  // of these errors instead of UnknownStep.
  if (*next == StepStatus::InProgress && other_step_in_progress(plan.steps, step_id)) {
    co_return invalid_transition("another step is already in_progress", key);
  }
  if (*next == StepStatus::Done && blank(input.result)) {
    co_return ToolOutcome::err(ToolError::bad_input("status=done requires a non-empty `result`"), key);
  }
  if (*next == StepStatus::Abandoned && blank(input.reason)) {
    co_return ToolOutcome::err(ToolError::bad_input("status=abandoned requires a non-empty `reason`"), key);
  }
  plans::PlanStep* step = plan.step_mut(step_id);
  if (step == nullptr) co_return ToolOutcome::err(ToolError::of(ToolError::Kind::UnknownStep, step_id), key);
  const StepStatus old = step->status;
  // The names are taken before the step is changed; they feed the commit-failure message and the
  // PlanUpdated entry.
  const std::string from(plans::step_status_name(old));
  const std::string to(plans::step_status_name(*next));
  // Abandoned is terminal: the only move out of it is abandoned→abandoned, which can still update
  // reason, result or refs.
  if (old == StepStatus::Abandoned && *next != StepStatus::Abandoned) {
    co_return invalid_transition(fmt::format("step `{}` is abandoned; abandoned is terminal \u2014 create a new step "
                                             "instead of resurrecting this one",
                                             step_id),
                                 key);
  }

  // Optional fields overwrite only when supplied; refs are replaced as a whole, not merged.
  step->status = *next;
  if (input.result) step->result = *input.result;
  if (input.refs) step->refs = *input.refs;
  if (input.reason) step->reason = *input.reason;

  // These stay empty unless a commit was attempted; the save-failure path and the journalling
  // below act only on the ones that are set.
  std::optional<CommitAttempt> sync, done;
  // An unset git_integration setting counts as on.
  if (s.config->git_integration.value_or(true)) {
    // Commits only on a transition into done, so calling done again on a step that is already done
    // makes no second commit.
    if (*next == StepStatus::Done && old != StepStatus::Done) {
      done = run_step_commit(*s.git, *step);
      // Both commit failures return before the save, so plan.md keeps the old status and the
      // in-memory edit is discarded.
      if (done->kind == CommitAttempt::Kind::HooksRejected) {
        std::string reason = "pre-commit hooks rejected the change";
        co_return co_await commit_failed_message(session, fs::CommitKind::Step, step_id, from, std::move(reason),
                                                 std::move(done->text), std::move(key));
      }
      if (done->kind == CommitAttempt::Kind::Failed) {
        std::string reason = "libgit2 step commit failed";
        co_return co_await commit_failed_message(session, fs::CommitKind::Step, step_id, from, std::move(reason),
                                                 std::move(done->text), std::move(key));
      }
      if (done->made_commit()) step->commit_sha = std::get<fs::commit_outcome::Committed>(done->outcome).short_sha;
    } else if (*next == StepStatus::InProgress && old != StepStatus::InProgress) {
      // Entering in_progress takes a sync commit tagged with the step id; here only a Failed
      // attempt stops the update.
      sync = run_sync_commit(*s.git, step_id);
      if (sync->kind == CommitAttempt::Kind::Failed) {
        std::string reason = "libgit2 sync commit failed";
        co_return co_await commit_failed_message(session, fs::CommitKind::Sync, step_id, from, std::move(reason),
                                                 std::move(sync->text), std::move(key));
      }
      if (sync->made_commit()) {
        step->sync_commit_sha = std::get<fs::commit_outcome::Committed>(sync->outcome).short_sha;
      }
    }
  }

  // The save comes after the commits. If it fails, the commits exist in git but not in plan.md, so
  // they are journalled together with a note saying so.
  if (auto saved = s.plan_store->save(plan); !saved) {
    co_await journal_unsaved_commits(s, step_id, sync, done, saved.error());
    co_return ToolOutcome::err(plan_store_err(saved.error()), key);
  }

  // Refs default to an empty list in the entry when the input gave none.
  fs::EntryKind updated = fs::kind::PlanUpdated{step_id, from, to, input.result,
                                                input.refs.value_or(std::vector<std::string>{}), input.reason};
  // The appended entry's id becomes the outcome's id; a failed append just leaves it empty.
  auto appended = co_await s.append_entry(std::move(updated));
  std::string inner;
  // Commit entries follow the PlanUpdated entry, sync before step, and their XML forms the reply's
  // inner content in the same order.
  if (sync) {
    fs::EntryKind committed = fs::kind::GitCommit{fs::CommitKind::Sync, step_id, sync->outcome};
    (void)co_await s.append_entry(std::move(committed));
    inner += render_commit_outcome_xml(fs::CommitKind::Sync, sync->outcome);
  }
  if (done) {
    fs::EntryKind committed = fs::kind::GitCommit{fs::CommitKind::Step, step_id, done->outcome};
    (void)co_await s.append_entry(std::move(committed));
    inner += render_commit_outcome_xml(fs::CommitKind::Step, done->outcome);
  }
  if (*next == StepStatus::Done) inner += kBacklogReminder;
  // Published after the save, so listeners see what plan.md now holds.
  publish_plan(s);

  // Example: step "S1" moved to done with a commit gives <plan_updated step="S1" to="done">(commit
  // xml)<backlog_reminder>…</backlog_reminder></plan_updated>; with nothing inside, the
  // self-closing form is used.
  std::string content = inner.empty()
                            ? fmt::format(R"(<plan_updated step="{}" to="{}"/>)", xml_escape(step_id), to)
                            : fmt::format(R"(<plan_updated step="{}" to="{}">{}</plan_updated>)", xml_escape(step_id),
                                          to, inner);
  co_return ToolOutcome{std::move(content), std::move(key), appended ? std::optional(appended->id) : std::nullopt,
                        false};
}

// Checks the summary, checks that there is a plan, asks the user with the rendered plan attached,
// then applies.
net::awaitable<Result<ToolOutcome>> plan_finish(core::SessionHandle session, std::string key, std::string summary) {
  auto& s = *session;
  if (!utf8::has_non_white_space(summary)) {
    co_return ToolOutcome::err(ToolError::bad_input("plan.finish: `summary` is required"), key);
  }
  std::optional<std::string> markdown;
  // If the plan cannot be read, the question is still asked without markdown; plan_finish_apply
  // reads the plan again and reports the store error then.
  if (auto current = s.plan_store->current()) {
    // Nothing to finish: said before the user is asked, not after.
    if (current->document.goal.empty() && current->document.steps.empty()) {
      co_return ToolOutcome::err(ToolError::of(ToolError::Kind::NoActivePlan), key);
    }
    markdown = plans::render::render(current->document);
  }
  permissions::GateRequest request{"plan.finish", summary, fmt::format("Finish current plan.\n\nSummary: {}", summary),
                                   std::move(markdown), false, true};
  auto permission = co_await tools::authorize(session, std::move(request));
  // A failing authorization is returned as a Result error, meaning the call could not be carried
  // out, rather than as a tool outcome.
  if (!permission) co_return fail(permission.error());
  // A denial becomes a denied outcome, and the plan is left untouched.
  if (!permission->allowed) co_return tools::denied(*permission, key);
  co_return co_await plan_finish_apply(session, std::move(summary), std::move(key));
}

// Reads the plan again, since it may have changed while the user was being asked, and repeats the
// empty-plan check.
net::awaitable<ToolOutcome> plan_finish_apply(core::SessionHandle session, std::string summary, std::string key) {
  auto& s = *session;
  auto current = s.plan_store->current();
  if (!current) co_return ToolOutcome::err(plan_store_err(current.error()), key);
  plans::Plan plan = std::move(current->document);
  if (plan.goal.empty() && plan.steps.empty()) {
    co_return ToolOutcome::err(ToolError::of(ToolError::Kind::NoActivePlan), key);
  }
  // Only the flag and the summary change; steps keep their statuses, including any step that is
  // still in_progress.
  plan.finished = true;
  plan.finish_summary = summary;
  // Saved before journalling: a failed save leaves no PlanFinished entry behind.
  if (auto saved = s.plan_store->save(plan); !saved) co_return ToolOutcome::err(plan_store_err(saved.error()), key);
  fs::EntryKind finished = fs::kind::PlanFinished{summary};
  auto appended = co_await s.append_entry(std::move(finished));
  publish_plan(s);
  co_return ToolOutcome{fmt::format("<plan_finished><summary>{}</summary></plan_finished>", xml_escape(summary)),
                        std::move(key), appended ? std::optional(appended->id) : std::nullopt, false};
}

}  // namespace moxel::agent::plan_tool
