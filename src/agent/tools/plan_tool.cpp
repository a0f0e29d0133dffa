// The plan tool's entry point, its shared helpers and the create operation.

#include "agent/tools/plan_tool.h"

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "agent/tools/backlog_tool.h"
#include "agent/tools/frame.h"
#include "agent/tools/timestamp.h"
#include "core/session.h"
#include "plans/parse.h"
#include "plans/render.h"
#include "util/fileio.h"
#include "util/utf8.h"

namespace moxel::agent::plan_tool {

namespace net = boost::asio;
using tools::ToolError;
using tools::ToolOutcome;
using tools::xml_escape;

// A Modified store error means plan.md changed on disk outside the store, and becomes plan-stale,
// telling the model to re-read. Any other store error becomes execution-failed for "plan" with its
// io text.
tools::ToolError plan_store_err(const plans::StoreError& error) {
  if (error.kind() == plans::StoreError::Kind::Modified) return ToolError::of(ToolError::Kind::PlanStale);
  return ToolError::execution_failed("plan", error.io_text());
}

// Only steps other than step_id count, so a step already in progress does not block itself.
bool other_step_in_progress(const std::vector<plans::PlanStep>& steps, std::string_view step_id) {
  for (const auto& s : steps) {
    if (s.id != step_id && s.status == plans::StepStatus::InProgress) return true;
  }
  return false;
}

// When the store cannot produce the current plan, nothing is emitted and no error is reported.
// Otherwise the document is sent with its parse warnings.
void publish_plan(core::Session& session) {
  auto current = session.plan_store->current();
  if (!current) return;
  session.emit_live(core::live::PlanUpdated{std::move(current->document), std::move(current->warnings)});
}

namespace {

ToolOutcome bad_input(std::string detail, std::string key) {
  return ToolOutcome::err(ToolError::bad_input(std::move(detail)), std::move(key));
}

// For example, missing("create", "goal") gives "plan.create: `goal` is required".
std::string missing(std::string_view op, std::string_view field) {
  return fmt::format("plan.{}: `{}` is required", op, field);
}

// plan.md as it stood before a question, so that a proposal the user edited
// and then denied can be taken back.
struct FileBefore {
  bool existed = false;
  std::string text;
};

// There are three results. A readable file gives existed=true with its text, ENOENT gives
// existed=false, and any other read error gives nullopt, which makes restore_after_denial do
// nothing.
std::optional<FileBefore> snapshot_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (text) return FileBefore{true, std::move(*text)};
  if (text.error() == ENOENT) return FileBefore{};
  return std::nullopt;
}

// After a denial: the edit of the proposal (edit_plan writes it to plan.md
// at once) is undone, unless plan.md has since been changed by other hands.
void restore_after_denial(core::Session& s, const std::optional<FileBefore>& before,
                          const std::optional<std::string>& final_text) {
  // Nothing is restored without a snapshot or without a final text from the dialog.
  if (!before || !final_text) return;
  const auto& path = s.plan_store->path();
  auto now = read_whole_file(path);
  // plan.md is put back only while it still holds exactly the text the dialog left. Any other
  // content, or a failed read, means others changed it, and it is left alone.
  if (!now || *now != *final_text) return;
  if (before->existed && *now == before->text) return;
  if (before->existed) {
    (void)s.plan_store->replace_text(before->text);
  } else {
    // The error_code form of remove does not throw. load() then re-reads the store from the
    // now-missing file.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    (void)s.plan_store->load();
  }
  publish_plan(s);
}

// Every step gets the one given status, and a missing risks becomes an empty string.
std::vector<plans::PlanStep> steps_of(const std::vector<StepInput>& inputs, plans::StepStatus status) {
  std::vector<plans::PlanStep> steps;
  steps.reserve(inputs.size());
  for (const auto& in : inputs) {
    plans::PlanStep s;
    s.id = in.id;
    s.status = status;
    s.question = in.question;
    s.method = in.method;
    s.risks = in.risks.value_or("");
    steps.push_back(std::move(s));
  }
  return steps;
}

// Backlog items named by the create, dropped with the plan as their reason.
// Failures here never fail the create; the folded ids go into the reply.
net::awaitable<std::vector<std::string>> fold_backlog(core::Session& s, const std::string& goal,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::string> folded;
  if (ids.empty()) co_return folded;
  // The reason carries the goal cut to 80 characters by utf8::cut_chars.
  const std::string reason = "folded into plan: " + utf8::cut_chars(goal, 80);
  auto current = s.backlog_store->current();
  if (!current) co_return folded;
  auto backlog = std::move(current->document);
  for (const auto& id : ids) {
    auto it = std::find_if(backlog.items.begin(), backlog.items.end(), [&](const auto& item) { return item.id == id; });
    // Unknown ids and items that are not open are skipped without a message.
    if (it == backlog.items.end() || !it->is_open()) continue;
    it->dropped = util::rfc3339_now();
    it->reason = reason;
    folded.push_back(id);
  }
  if (folded.empty()) co_return folded;
  // A failed save returns an empty list, so no BacklogDropped entries are written and the reply
  // has no folded attribute.
  if (!s.backlog_store->save(backlog)) co_return std::vector<std::string>{};
  for (const auto& id : folded) {
    fs::EntryKind dropped = fs::kind::BacklogDropped{id, reason};
    (void)co_await s.append_entry(std::move(dropped));
  }
  backlog_tool::broadcast_backlog(s);
  co_return folded;
}

// The work after approval. `previous` is the plan as it was before the
// question; `goal` and `steps` are what is applied (the user's edit of the
// proposal, when there was one).
net::awaitable<ToolOutcome> plan_create_apply(core::SessionHandle session, std::string key, plans::Plan previous,
                                              std::string goal, std::vector<plans::PlanStep> steps,
                                              std::vector<std::string> from_backlog) {
  auto& s = *session;
  // The new plan counts as a replacement when the old one had a goal or any step.
  const bool replaced = !previous.goal.empty() || !previous.steps.empty();
  // Taken even when a later step fails: a number is never given twice.
  const auto version = static_cast<std::uint32_t>(s.plan_version.fetch_add(1) + 1);
  const std::string now = util::rfc3339_now();

  plans::Plan plan;
  plan.goal = goal;
  // The old created_at is kept only when nothing was replaced, that is, the old plan had a
  // creation time but no goal and no steps.
  plan.created_at = !previous.created_at.empty() && !replaced ? previous.created_at : now;
  // At autonomy L3 the approval time is recorded as "auto (L3)".
  plan.approved_at = s.autonomy->get() == config::AutonomyLevel::L3 ? "auto (L3)" : now;
  // Every step is saved Approved, including steps parsed from the user's edit, whatever status
  // they carried.
  for (auto& step : steps) step.status = plans::StepStatus::Approved;
  plan.steps = std::move(steps);
  if (auto saved = s.plan_store->save(plan); !saved) co_return ToolOutcome::err(plan_store_err(saved.error()), key);

  fs::EntryKind created = fs::kind::PlanCreated{goal, plan.steps.size(), version, replaced};
  // When the append fails, the reply is still a success but has no entry id.
  auto appended = co_await s.append_entry(std::move(created));
  publish_plan(s);
  const auto folded = co_await fold_backlog(s, goal, from_backlog);

  // For example, version 3 with 2 steps, replacing a plan and folding B1 and B4, gives
  // <plan_created version="3" steps="2" replaced="true"
  // folded="B1,B4"><goal>…</goal></plan_created>.
  std::string content = fmt::format("<plan_created version=\"{}\" steps=\"{}\"", version, plan.steps.size());
  if (replaced) content += " replaced=\"true\"";
  if (!folded.empty()) content += fmt::format(" folded=\"{}\"", xml_escape(fmt::format("{}", fmt::join(folded, ","))));
  content += fmt::format("><goal>{}</goal></plan_created>", xml_escape(goal));
  co_return ToolOutcome{std::move(content), std::move(key), appended ? std::optional(appended->id) : std::nullopt,
                        false};
}

}  // namespace

net::awaitable<Result<ToolOutcome>> plan_create(core::SessionHandle session, std::string goal,
                                                std::vector<StepInput> steps, std::vector<std::string> from_backlog) {
  auto& s = *session;
  // The key is built from the raw goal and step count before any check, for example
  // "plan::create::Fit model::2".
  std::string key = fmt::format("plan::create::{}::{}", goal, steps.size());
  // A goal of only white space is refused like a missing one.
  if (!utf8::has_non_white_space(goal)) co_return bad_input(missing("create", "goal"), key);
  if (steps.empty()) co_return bad_input("plan.create: at least one step is required", key);
  std::set<std::string_view> seen;
  for (const auto& step : steps) {
    if (!utf8::has_non_white_space(step.id)) co_return bad_input("plan.create: step id must not be empty", key);
    // seen holds views into steps, which the loop never changes. Ids are compared exactly, so
    // "01_a" and "01_A" both pass.
    if (!seen.insert(step.id).second) {
      co_return bad_input(fmt::format("plan.create: duplicate step id `{}`", step.id), key);
    }
  }

  // For example: "Goal: G\n\nSteps (2):\n  1. 01_load — <question>\n  2. …", with each question
  // trimmed.
  std::string approval = fmt::format("Goal: {}\n\nSteps ({}):", goal, steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    approval += fmt::format("\n  {}. {} \u2014 {}", i + 1, steps[i].id, utf8::trim(steps[i].question));
  }
  plans::Plan proposal;
  proposal.goal = goal;
  proposal.created_at = util::rfc3339_now();
  // The proposal is rendered as Markdown with approval pending; this is the text the dialog shows
  // and may edit.
  proposal.approved_at = "pending";
  proposal.steps = steps_of(steps, plans::StepStatus::Planned);
  const std::string markdown = plans::render::render(proposal);

  // The plan before the question: what a denial leaves in place, and what
  // the new plan replaces.
  const auto before = snapshot_file(s.plan_store->path());
  auto previous = s.plan_store->current();
  // A store error, for example plan-stale, ends the call before the user is asked.
  if (!previous) co_return ToolOutcome::err(plan_store_err(previous.error()), key);

  permissions::GateRequest request{"plan.create", goal, approval, markdown, false, true};
  auto permission = co_await tools::authorize(session, std::move(request));
  if (!permission) co_return fail(permission.error());
  if (!permission->allowed) {
    // plan_markdown is the dialog's final text of the proposal, which may still be on disk after a
    // denial.
    restore_after_denial(s, before, permission->plan_markdown);
    co_return tools::denied(*permission, key);
  }

  // The user may have rewritten the proposal while it waited: what was
  // approved is the plan as edited.
  std::string applied_goal = goal;
  std::vector<plans::PlanStep> applied_steps = steps_of(steps, plans::StepStatus::Approved);
  // Parsing happens only when the returned text differs. The edited goal and steps are applied as
  // parsed, without the empty and duplicate id checks above.
  if (permission->plan_markdown && *permission->plan_markdown != markdown) {
    auto edited = plans::parse::parse(*permission->plan_markdown);
    applied_goal = std::move(edited.plan.goal);
    applied_steps = std::move(edited.plan.steps);
  }
  co_return co_await plan_create_apply(session, std::move(key), std::move(previous->document), std::move(applied_goal),
                                       std::move(applied_steps), std::move(from_backlog));
}

net::awaitable<Result<ToolOutcome>> plan_tool_call(core::SessionHandle session, nlohmann::json input) {
  // Decoding refuses unknown keys and a missing op. Its error is returned as the Result's error,
  // not as a tool_error outcome.
  auto decoded = tools::decode_input<PlanInput>("plan", input);
  if (!decoded) co_return std::move(decoded.error());
  PlanInput in = std::move(*decoded);
  switch (in.op) {
    case PlanOp::Create: {
      // The goal is unknown here, so the key uses "?".
      if (!in.goal) co_return bad_input(missing("create", "goal"), "plan::create::?");
      if (!in.steps) co_return bad_input(missing("create", "steps"), "plan::create::?");
      std::vector<std::string> from_backlog = std::move(in.from_backlog).value_or(std::vector<std::string>{});
      co_return co_await plan_create(session, std::move(*in.goal), std::move(*in.steps), std::move(from_backlog));
    }
    case PlanOp::Update: {
      if (!in.step_id) co_return bad_input(missing("update", "step_id"), "plan::update::?");
      if (!in.status) co_return bad_input(missing("update", "status"), "plan::update::?");
      // For example, "plan::update::02_fit::done".
      std::string key = fmt::format("plan::update::{}::{}", *in.step_id, *in.status);
      co_return co_await plan_update(session, std::move(key), std::move(in));
    }
    case PlanOp::Finish: {
      if (!in.summary) co_return bad_input(missing("finish", "summary"), "plan::finish::?");
      // For example, "plan::finish::Model beats baseline".
      std::string key = "plan::finish::" + *in.summary;
      co_return co_await plan_finish(session, std::move(key), std::move(*in.summary));
    }
  }
  // Reached only for an op value outside the three enumerators.
  co_return bad_input("plan: unknown operation", "plan::?");
}

}  // namespace moxel::agent::plan_tool
