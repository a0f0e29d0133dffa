// The plan tool on a real session, a real git repository and a fake
// `pre-commit` first on PATH: create with its approval and versions, update
// with its rules and commits, finish.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/plan_tool/commits.h"
#include "agent/plan_tool/plan_tool.h"
#include "agent/tools/outcome.h"
#include "agent_tools_support.h"
#include "git/repo.h"
#include "plans/parse.h"
#include "plans/render.h"
#include "support/scoped_env.h"

namespace moxel::agent::plan_tool {
namespace {

using moxel::testing::at_l2;
using moxel::testing::joined;
using moxel::testing::put;
using moxel::testing::ScopedEnv;
using moxel::testing::slurp;
using moxel::testing::TempDir;
using moxel::testing::tool_error;
using moxel::testing::ToolSession;
using moxel::testing::ToolSessionOptions;
using fs::PermissionChoice;
using tools::xml_escape;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One step object. The defaults give every step a non-empty question and method, so validation
// only trips on what a test changes.
Json step_json(std::string id, std::string question = "What is it?", std::string method = "look") {
  return {{"id", std::move(id)}, {"question", std::move(question)}, {"method", std::move(method)}};
}

// Builds op=create with one default step per id, in the given order; an empty id list gives an
// empty steps array.
Json create_input(std::string goal, std::vector<std::string> ids) {
  Json steps = Json::array();
  for (auto& id : ids) steps.push_back(step_json(id));
  return {{"op", "create"}, {"goal", std::move(goal)}, {"steps", std::move(steps)}};
}

// Builds op=update with just step_id and status; tests add result, reason or refs as the
// transition requires.
Json update_input(std::string id, std::string status) {
  return {{"op", "update"}, {"step_id", std::move(id)}, {"status", std::move(status)}};
}

// Sessions whose plans are worked on without a repository.
ToolSessionOptions no_git(config::AutonomyLevel level = config::AutonomyLevel::L3) {
  // Git integration is off, so step changes make no sync or step commits. At the default L3,
  // create and finish go through without a question.
  ToolSessionOptions o;
  o.autonomy = level;
  o.git_integration = false;
  return o;
}

// Reads the store's current plan. When there is none, the EXPECT fails and an empty Plan comes
// back, so the test goes on to fail its own checks.
plans::Plan plan_of(ToolSession& t) {
  auto current = t.session()->plan_store->current();
  EXPECT_TRUE(current);
  return current ? current->document : plans::Plan{};
}

// ---- create -------------------------------------------------------------------

TEST(PlanCreate, ValidationComesBeforeAnyQuestion) {
  // At L2 a valid create would wait for approval, but every case returns at once from t.call, so
  // input checks run before any question. The key is "plan::<op>::" plus the raw goal and step
  // count, or the summary, or "?" when a required field is missing. The blank goal still keys as
  // "plan::create::   ::1", even though it fails as missing.
  ToolSession t(at_l2());
  struct Case {
    Json input;
    std::string detail;
    std::string key;
  };
  Json two_a = create_input("g", {"a", "a"});
  Json blank_id = create_input("g", {"a", "  "});
  const std::vector<Case> cases = {
      {{{"op", "create"}, {"steps", Json::array({step_json("a")})}}, "plan.create: `goal` is required",
       "plan::create::?"},
      {{{"op", "create"}, {"goal", "g"}}, "plan.create: `steps` is required", "plan::create::?"},
      {create_input("   ", {"a"}), "plan.create: `goal` is required", "plan::create::   ::1"},
      {create_input("g", {}), "plan.create: at least one step is required", "plan::create::g::0"},
      {blank_id, "plan.create: step id must not be empty", "plan::create::g::2"},
      {two_a, "plan.create: duplicate step id `a`", "plan::create::g::2"},
      {{{"op", "update"}, {"step_id", "s"}}, "plan.update: `status` is required", "plan::update::?"},
      {{{"op", "update"}, {"status", "done"}}, "plan.update: `step_id` is required", "plan::update::?"},
      {{{"op", "finish"}}, "plan.finish: `summary` is required", "plan::finish::?"},
      {{{"op", "finish"}, {"summary", " \t"}}, "plan.finish: `summary` is required", "plan::finish:: \t"},
  };
  for (const auto& c : cases) {
    const auto out = t.call("plan", c.input);
    EXPECT_EQ(out.content, tool_error("bad-input", "invalid tool input: " + c.detail)) << c.input.dump();
    EXPECT_EQ(out.key, c.key);
  }
  // Ids differing only in blanks are different ids.
  auto accepted = t.start_call("plan", create_input("g", {"a", " a"}));
  // Only now is a question raised. Denying it returns permission-denied and journals just the
  // request and the decision.
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  t.answer(q->request_id, PermissionChoice::Deny);
  EXPECT_EQ(accepted.get()->content,
            tool_error("permission-denied", "permission denied: user denied"));
  EXPECT_EQ(joined(t.entry_types()), "permission_request,permission_decision");
}

// The question carries tool "plan.create", the raw goal as scope, and a rationale listing each
// step by number, id and trimmed question; the stored step keeps its spaces. The attached markdown
// is the proposal, with approval pending and the steps planned.
TEST(PlanCreate, ApprovalAtL2ShowsTheProposalAndSavesAnApprovedPlan) {
  ToolSession t(at_l2());
  Json input = {{"op", "create"},
                {"goal", "Find <the> \"leak\""},
                {"steps", {step_json("01_load", "  Load it? "), step_json("02_fit", "Fit")}}};
  auto pending = t.start_call("plan", input);
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool, "plan.create");
  EXPECT_EQ(q->scope, "Find <the> \"leak\"");
  EXPECT_EQ(q->rationale, "Goal: Find <the> \"leak\"\n\nSteps (2):\n  1. 01_load \u2014 Load it?\n  2. 02_fit \u2014 Fit");
  EXPECT_TRUE(q->plan);
  ASSERT_TRUE(q->plan_markdown);
  EXPECT_NE(q->plan_markdown->find("- Approved: pending\n"), std::string::npos) << *q->plan_markdown;
  EXPECT_NE(q->plan_markdown->find("### 01_load \u2014 planned\n"), std::string::npos);
  t.answer(q->request_id, PermissionChoice::AllowOnce);
  const auto out = pending.get();
  ASSERT_TRUE(out);
  // The reply escapes the goal for XML; the key keeps it raw.
  EXPECT_EQ(out->content, R"(<plan_created version="1" steps="2"><goal>Find &lt;the&gt; &quot;leak&quot;</goal></plan_created>)");
  EXPECT_EQ(out->key, "plan::create::Find <the> \"leak\"::2");

  const auto plan = plan_of(t);
  EXPECT_EQ(plan.goal, "Find <the> \"leak\"");
  ASSERT_EQ(plan.steps.size(), 2u);
  // Approval moves every step to Approved and stamps approved_at with a value that is neither the
  // pending marker nor the L3 marker.
  EXPECT_EQ(plan.steps[0].status, plans::StepStatus::Approved);
  EXPECT_EQ(plan.steps[0].question, "  Load it? ");
  EXPECT_NE(plan.approved_at, "pending");
  EXPECT_NE(plan.approved_at, "auto (L3)");
  EXPECT_FALSE(plan.approved_at.empty());
  EXPECT_EQ(joined(t.entry_types()), "permission_request,permission_decision,plan_created");
  EXPECT_EQ(t.entries_of<fs::kind::PlanCreated>()[0], (fs::kind::PlanCreated{"Find <the> \"leak\"", 2, 1, false}));
  // entry_id names the plan_created entry, which is the last one journalled.
  EXPECT_EQ(out->entry_id, t.entries().back().id);
}

TEST(PlanCreate, VersionsReplacementAndL3) {
  // Plan versions count per session. Each create adds one and marks replaced="true" once a plan
  // exists. A resumed session continues from its journal, and another session in the same root
  // starts at 1.
  TempDir root;
  std::string session_id;
  {
    // The block closes the first session before the same id is reopened on the same root.
    ToolSession t(ToolSessionOptions(), root.path());
    session_id = t.session()->session_id.text();
    const auto first = t.call("plan", create_input("one", {"a", "b"}));
    EXPECT_EQ(first.content, R"(<plan_created version="1" steps="2"><goal>one</goal></plan_created>)");
    // Default options run at L3, where approval is automatic and recorded as "auto (L3)".
    EXPECT_EQ(plan_of(t).approved_at, "auto (L3)");
    const auto second = t.call("plan", create_input("two", {"a"}));
    EXPECT_EQ(second.content, R"(<plan_created version="2" steps="1" replaced="true"><goal>two</goal></plan_created>)");
  }
  // The same session after a restart goes on from its journal.
  ToolSessionOptions resumed;
  resumed.session_id = session_id;
  ToolSession t(resumed, root.path());
  const auto third = t.call("plan", create_input("three", {"a"}));
  EXPECT_EQ(third.content, R"(<plan_created version="3" steps="1" replaced="true"><goal>three</goal></plan_created>)");
  // Another session in the same workspace counts its own plans.
  ToolSessionOptions other;
  other.session_id = "2026-01-01-000000-other-session";
  ToolSession fresh(other, root.path());
  EXPECT_EQ(fresh.call("plan", create_input("four", {"a"})).content,
            R"(<plan_created version="1" steps="1"><goal>four</goal></plan_created>)");
}

TEST(PlanCreate, AKeptCreationTimeWhenThePreviousDocumentHadNoPlan) {
  // A saved document holding only a creation time counts as no previous plan. The result is
  // version 1 with no replaced attribute, and the new plan keeps its created_at.
  ToolSession t;
  plans::Plan shell;
  shell.created_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(t.session()->plan_store->save(shell));
  EXPECT_EQ(t.call("plan", create_input("g", {"a"})).content,
            R"(<plan_created version="1" steps="1"><goal>g</goal></plan_created>)");
  EXPECT_EQ(plan_of(t).created_at, "2020-01-01T00:00:00Z");
}

// edit_pending_plan swaps the pending proposal for the edited markdown before the answer. The plan
// saved and journalled is the parsed edit: new goal, edited question and a third step. Approval
// sets every step to Approved, the added Planned one included.
TEST(PlanCreate, AnEditedProposalIsThePlanApproved) {
  ToolSession t(at_l2());
  auto pending = t.start_call("plan", create_input("first idea", {"a", "b"}));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  auto edited = plans::parse::parse(*q->plan_markdown).plan;
  edited.goal = "better idea";
  edited.steps[1].question = "Edited question";
  edited.steps.push_back(moxel::testing::step("c", plans::StepStatus::Planned, "Added"));
  ASSERT_TRUE(t.session()->edit_pending_plan(q->request_id, plans::render::render(edited)));
  t.answer(q->request_id, PermissionChoice::AllowOnce);
  const auto out = pending.get();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, R"(<plan_created version="1" steps="3"><goal>better idea</goal></plan_created>)");
  const auto plan = plan_of(t);
  EXPECT_EQ(plan.goal, "better idea");
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_EQ(plan.steps[1].question, "Edited question");
  for (const auto& s : plan.steps) EXPECT_EQ(s.status, plans::StepStatus::Approved);
  EXPECT_EQ(t.entries_of<fs::kind::PlanCreated>()[0], (fs::kind::PlanCreated{"better idea", 3, 1, false}));
}

TEST(PlanCreate, ADeniedProposalLeavesThePreviousPlan) {
  // Starts without git at L3 so the first create needs no question, then switches to L2 so the
  // second one asks.
  ToolSession t(no_git());
  ASSERT_FALSE(t.call("plan", create_input("kept", {"a"})).is_error);
  const std::string before = slurp(t.session()->plan_store->path());
  t.set_autonomy(config::AutonomyLevel::L2);
  auto pending = t.start_call("plan", create_input("rejected", {"x"}));
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  auto edited = plans::parse::parse(*q->plan_markdown).plan;
  edited.goal = "rejected, edited";
  ASSERT_TRUE(t.session()->edit_pending_plan(q->request_id, plans::render::render(edited)));
  // A denial after an edit leaves plan.md byte for byte as it was.
  t.answer(q->request_id, PermissionChoice::Deny);
  EXPECT_TRUE(pending.get()->is_error);
  EXPECT_EQ(slurp(t.session()->plan_store->path()), before);
  EXPECT_EQ(plan_of(t).goal, "kept");
  // The restored plan is the one clients are shown last.
  std::optional<plans::Plan> last;
  for (auto& e : t.all_live()) {
    if (auto* u = std::get_if<core::live::PlanUpdated>(&e)) last = u->plan;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->goal, "kept");
  // And it can be worked on: the store did not go stale.
  EXPECT_FALSE(t.call("plan", update_input("a", "in_progress")).is_error);
}

// from_backlog is filtered: the repeated B2 counts once, and dropped B3 and unknown B9 are
// skipped, so only B2 is folded. Its drop reason is "folded into plan: " plus the goal cut to 80
// characters and an ellipsis, so 100 'g's become 80.
TEST(PlanCreate, FoldsBacklogItemsWithTheGoalAsReason) {
  ToolSession t;
  backlog::Backlog backlog;
  for (const char* id : {"B1", "B2", "B3"}) {
    backlog::BacklogItem item;
    item.id = id;
    item.item = std::string("idea ") + id;
    if (std::string_view(id) == "B3") {
      item.dropped = "2020-01-01T00:00:00Z";
      item.reason = "old";
    }
    backlog.items.push_back(item);
  }
  ASSERT_TRUE(t.session()->backlog_store->save(backlog));
  const std::string goal(100, 'g');
  Json input = create_input(goal, {"a"});
  input["from_backlog"] = {"B2", "B2", "B3", "B9"};
  (void)t.drain_live();
  const auto out = t.call("plan", input);
  EXPECT_EQ(out.content, "<plan_created version=\"1\" steps=\"1\" folded=\"B2\"><goal>" + goal + "</goal></plan_created>");
  const auto dropped = t.entries_of<fs::kind::BacklogDropped>();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], (fs::kind::BacklogDropped{"B2", "folded into plan: " + std::string(80, 'g') + "\u2026"}));
  const auto after = t.session()->backlog_store->current()->document;
  EXPECT_FALSE(after.items[1].is_open());
  EXPECT_EQ(after.items[2].reason, "old");
  int backlog_events = 0;
  for (auto& e : t.drain_live()) backlog_events += std::holds_alternative<core::live::BacklogUpdated>(e);
  // The fold sends a single BacklogUpdated event, even though four ids were passed.
  EXPECT_EQ(backlog_events, 1);

  // When no listed id can be folded, the folded attribute is left out.
  Json none = create_input(std::string(80, 'h'), {"a"});
  none["from_backlog"] = {"B9"};
  EXPECT_EQ(t.call("plan", none).content.find("folded"), std::string::npos);
}

// ---- update -------------------------------------------------------------------

TEST(PlanUpdate, Transitions) {
  // The cases run one after another on a single plan at L3 without git, so each one sees the state
  // the earlier ones left.
  ToolSession t(no_git());
  // Before any create, update reports no-active-plan.
  EXPECT_EQ(t.call("plan", update_input("S1", "done")).content,
            tool_error("no-active-plan", "no active plan; call plan(op='create', ...) first"));
  ASSERT_FALSE(t.call("plan", create_input("g", {"S1", "S2"})).is_error);

  struct Case {
    Json input;
    std::string content;
  };
  Json done_blank = update_input("S1", "done");
  done_blank["result"] = "  ";
  Json done_unknown = update_input("S9", "done");
  Json abandon_s2 = update_input("S2", "abandoned");
  abandon_s2["reason"] = "dead end";
  Json abandon_blank = update_input("S2", "abandoned");
  abandon_blank["reason"] = "";
  Json s2_done = update_input("S2", "done");
  s2_done["result"] = "r";
  Json s1_planned = update_input("S1", "planned");
  s1_planned["result"] = "partial";
  // Trace: "finished" is unknown, and "In-Progress" is accepted as in_progress. S2 cannot start
  // while S1 is in progress, but S1 may be set in_progress again. done needs a non-blank result,
  // checked before the step is looked up, so S9 fails as bad input; with planned, S9 is
  // unknown-step. abandoned needs a reason, may be repeated and is terminal. planned keeps a
  // result.
  const std::vector<Case> cases = {
      {update_input("S1", "finished"), tool_error("bad-input", "invalid tool input: unknown status `finished`")},
      {update_input("S1", "In-Progress"), R"(<plan_updated step="S1" to="in_progress"/>)"},
      {update_input("S2", "in_progress"),
       tool_error("invalid-plan-transition", "invalid plan transition: another step is already in_progress")},
      {update_input("S1", "in_progress"), R"(<plan_updated step="S1" to="in_progress"/>)"},
      {done_blank, tool_error("bad-input", "invalid tool input: status=done requires a non-empty `result`")},
      {done_unknown, tool_error("bad-input", "invalid tool input: status=done requires a non-empty `result`")},
      {update_input("S9", "planned"), tool_error("unknown-step", "plan has no step S9")},
      {abandon_blank, tool_error("bad-input", "invalid tool input: status=abandoned requires a non-empty `reason`")},
      {abandon_s2, R"(<plan_updated step="S2" to="abandoned"/>)"},
      {abandon_s2, R"(<plan_updated step="S2" to="abandoned"/>)"},
      {s2_done, tool_error("invalid-plan-transition",
                           "invalid plan transition: step `S2` is abandoned; abandoned is terminal \u2014 create a new "
                           "step instead of resurrecting this one")},
      {s1_planned, R"(<plan_updated step="S1" to="planned"/>)"},
  };
  for (const auto& c : cases) {
    const auto out = t.call("plan", c.input);
    EXPECT_EQ(out.content, c.content) << c.input.dump();
    // The key holds step_id and status as sent, such as "plan::update::S1::In-Progress", whether
    // the call succeeds or not.
    EXPECT_EQ(out.key, "plan::update::" + c.input["step_id"].get<std::string>() + "::" +
                           c.input["status"].get<std::string>());
  }
  const auto updates = t.entries_of<fs::kind::PlanUpdated>();
  // Five calls succeed: S1 to in_progress twice, S2 abandoned twice, and S1 back to planned.
  // Failed calls add no PlanUpdated entry.
  ASSERT_EQ(updates.size(), 5u);
  EXPECT_EQ(updates[0], (fs::kind::PlanUpdated{"S1", "approved", "in_progress", std::nullopt, {}, std::nullopt}));
  // Re-entering the same status is still journalled, with both from and to set to in_progress.
  EXPECT_EQ(updates[1], (fs::kind::PlanUpdated{"S1", "in_progress", "in_progress", std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(updates[4], (fs::kind::PlanUpdated{"S1", "in_progress", "planned", "partial", {}, std::nullopt}));
  EXPECT_EQ(plan_of(t).steps[0].result, "partial");
  EXPECT_TRUE(t.entries_of<fs::kind::GitCommit>().empty());

  // done from planned is allowed. The reply adds a backlog reminder, and the refs are stored on
  // the step.
  Json done = update_input("S1", "done");
  done["result"] = "found it";
  done["refs"] = {"01AAA"};
  const auto finished = t.call("plan", done);
  EXPECT_EQ(finished.content,
            "<plan_updated step=\"S1\" to=\"done\"><backlog_reminder>If this step surfaced anything the plan won't "
            "address (a diagnostic finding, a methodology concern, a stray idea), call backlog(op=\"add\") now before "
            "starting the next step.</backlog_reminder></plan_updated>");
  EXPECT_EQ(plan_of(t).steps[0].refs, (std::vector<std::string>{"01AAA"}));
  EXPECT_TRUE(t.entries_of<fs::kind::GitCommit>().empty());
}

// ---- finish ---------------------------------------------------------------------

TEST(PlanFinish, AsksAtL2AndReplacesTheSummary) {
  // Starts at L2 without git. Finishing with no plan fails before any question or journal entry.
  ToolSession t(no_git(config::AutonomyLevel::L2));
  // Nothing to finish: said at once, no question.
  EXPECT_EQ(t.call("plan", {{"op", "finish"}, {"summary", "s"}}).content,
            tool_error("no-active-plan", "no active plan; call plan(op='create', ...) first"));
  EXPECT_TRUE(t.entries().empty());

  t.set_autonomy(config::AutonomyLevel::L3);
  // Creates at L3 so no question is needed, then goes back to L2 for finish.
  ASSERT_FALSE(t.call("plan", create_input("g", {"a"})).is_error);
  t.set_autonomy(config::AutonomyLevel::L2);
  auto pending = t.start_call("plan", {{"op", "finish"}, {"summary", "all & done"}});
  auto q = t.wait_question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool, "plan.finish");
  EXPECT_EQ(q->scope, "all & done");
  // The question shows the summary raw in scope and rationale, and attaches the current plan
  // rendered as markdown.
  EXPECT_EQ(q->rationale, "Finish current plan.\n\nSummary: all & done");
  EXPECT_TRUE(q->plan);
  EXPECT_EQ(q->plan_markdown, plans::render::render(plan_of(t)));
  t.answer(q->request_id, PermissionChoice::AllowSession);
  const auto out = pending.get();
  ASSERT_TRUE(out);
  // The reply escapes the summary; the key and the stored finish_summary keep it raw.
  EXPECT_EQ(out->content, "<plan_finished><summary>all &amp; done</summary></plan_finished>");
  EXPECT_EQ(out->key, "plan::finish::all & done");
  EXPECT_TRUE(plan_of(t).finished);
  EXPECT_EQ(plan_of(t).finish_summary, "all & done");

  t.set_autonomy(config::AutonomyLevel::L3);
  // A second finish at L3 asks nothing, overwrites the summary and journals another PlanFinished.
  ASSERT_FALSE(t.call("plan", {{"op", "finish"}, {"summary", "second"}}).is_error);
  EXPECT_EQ(plan_of(t).finish_summary, "second");
  EXPECT_EQ(t.entries_of<fs::kind::PlanFinished>().size(), 2u);
  // Update still works on a finished plan.
  EXPECT_FALSE(t.call("plan", update_input("a", "in_progress")).is_error);
}

// ---- commits ------------------------------------------------------------------------

// A fake `pre-commit` first on PATH. Its mode file and call counter live in
// its own directory, outside the workspace.
class PlanCommits : public ::testing::Test {
 protected:
  // Writes the fake hook once per suite. Each run bumps a count file beside it and acts on the
  // mode file: pass exits 0, and fail prints to stdout (with trailing spaces) and stderr and exits
  // 1. modify-once appends to src/fixed.txt and fails only on the first run; modify-always does so
  // on every run. The hook's directory goes first on PATH, with /usr/bin:/bin used when PATH is
  // unset.
  static void SetUpTestSuite() {
    bin_ = new TempDir;
    std::ofstream(bin_->path() / "pre-commit") << R"sh(#!/bin/sh
bin="$(dirname "$0")"
n=$(( $(cat "$bin/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$bin/count"
case "$(cat "$bin/mode")" in
  pass) exit 0 ;;
  fail) echo "lint failed  "; echo "E1 bad" >&2; exit 1 ;;
  modify-once)
    if [ "$n" -eq 1 ]; then echo "fixed" >> src/fixed.txt; echo "files were modified by this hook"; exit 1; fi
    exit 0 ;;
  modify-always) echo "fixed" >> src/fixed.txt; echo "files were modified by this hook"; exit 1 ;;
esac
)sh";
    ::chmod((bin_->path() / "pre-commit").c_str(), 0755);
    const char* path = ::getenv("PATH");
    env_ = new ScopedEnv;
    env_->set("PATH", bin_->path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // env_ is deleted before bin_, reversing the setup order.
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
    delete bin_;
    bin_ = nullptr;
  }

  // Each test starts in pass mode with the count removed. The session root holds a repository
  // whose initial commit includes a pre-commit config, and a two-step plan S1, S2 is created at
  // the default autonomy.
  void SetUp() override {
    mode("pass");
    git::GitRepo repo(t_.root());
    ASSERT_TRUE(repo.ensure());
    put(t_.root() / ".pre-commit-config.yaml", "repos: []\n");
    ASSERT_TRUE(repo.commit_all("init"));
    ASSERT_FALSE(t_.call("plan", create_input("g", {"S1", "S2"})).is_error);
  }
  // Deleting the count file restarts the run count for the next call.
  void mode(const char* m) {
    std::ofstream(bin_->path() / "mode") << m;
    std::filesystem::remove(bin_->path() / "count");
  }
  // Returns 0 when the hook never ran: the file is missing, the read fails and n keeps its initial
  // value.
  int hook_runs() {
    std::ifstream in(bin_->path() / "count");
    int n = 0;
    in >> n;
    return n;
  }
  // Checks that the latest GitCommit entry has the given kind and returns its Committed outcome;
  // std::get throws if the outcome is another alternative.
  fs::commit_outcome::Committed last_commit(fs::CommitKind kind) {
    const auto commits = t_.entries_of<fs::kind::GitCommit>();
    EXPECT_FALSE(commits.empty());
    EXPECT_EQ(commits.back().kind, kind);
    return std::get<fs::commit_outcome::Committed>(commits.back().outcome);
  }
  // An update to done with a result; the step commit message is expected to contain the result.
  Json done(std::string id, std::string result = "Loaded the data") {
    Json j = update_input(std::move(id), "done");
    j["result"] = std::move(result);
    return j;
  }

  static ScopedEnv* env_;
  static TempDir* bin_;
  ToolSession t_;
};
ScopedEnv* PlanCommits::env_ = nullptr;
TempDir* PlanCommits::bin_ = nullptr;

// Starting S1 on a dirty tree makes a sync commit "chore(sync): pre S1" of the changed file. The
// reply reports it, the step records its short sha as sync_commit_sha, and git_commit is
// journalled after plan_updated.
TEST_F(PlanCommits, SyncCommitOfADirtyTreeAndCleanOfACleanOne) {
  put(t_.root() / "src/a.py", "x = 1\n");
  const auto started = t_.call("plan", update_input("S1", "in_progress"));
  const auto sync = last_commit(fs::CommitKind::Sync);
  EXPECT_EQ(sync.message, "chore(sync): pre S1");
  EXPECT_EQ(sync.files, (std::vector<std::string>{"src/a.py"}));
  EXPECT_EQ(started.content, "<plan_updated step=\"S1\" to=\"in_progress\"><git_commit kind=\"sync\" "
                             "outcome=\"committed\" sha=\"" +
                                 sync.short_sha +
                                 "\" subject=\"chore(sync): pre S1\"><files>src/a.py</files></git_commit></plan_updated>");
  EXPECT_EQ(plan_of(t_).steps[0].sync_commit_sha, sync.short_sha);
  EXPECT_EQ(joined(t_.entry_types()), "plan_created,plan_updated,git_commit");

  // Back to planned and again in progress, with nothing changed: clean.
  ASSERT_FALSE(t_.call("plan", update_input("S1", "planned")).is_error);
  // With nothing changed since, the sync outcome is clean and no commit is made.
  const auto again = t_.call("plan", update_input("S1", "in_progress"));
  EXPECT_EQ(again.content, R"(<plan_updated step="S1" to="in_progress"><git_commit kind="sync" outcome="clean"/></plan_updated>)");
  EXPECT_TRUE(std::holds_alternative<fs::commit_outcome::Clean>(t_.entries_of<fs::kind::GitCommit>().back().outcome));
}

// S1 starts on a clean tree, so only the done call runs the hook, once. The reply carries the
// commit subject, the message's first line, XML-escaped; the full message also holds the result
// text.
TEST_F(PlanCommits, DoneMakesTheStepCommitAfterTheHooks) {
  ASSERT_FALSE(t_.call("plan", update_input("S1", "in_progress")).is_error);
  put(t_.root() / "src/load.py", "load()\n");
  const auto out = t_.call("plan", done("S1"));
  EXPECT_EQ(hook_runs(), 1);
  const auto step = last_commit(fs::CommitKind::Step);
  const std::string subject = step.message.substr(0, step.message.find('\n'));
  EXPECT_EQ(out.content, "<plan_updated step=\"S1\" to=\"done\"><git_commit kind=\"step\" outcome=\"committed\" sha=\"" +
                             step.short_sha + "\" subject=\"" + xml_escape(subject) +
                             "\"><files>src/load.py</files></git_commit><backlog_reminder>If this step surfaced "
                             "anything the plan won't address (a diagnostic finding, a methodology concern, a stray "
                             "idea), call backlog(op=\"add\") now before starting the next step.</backlog_reminder>"
                             "</plan_updated>");
  EXPECT_NE(step.message.find("Loaded the data"), std::string::npos);
  EXPECT_EQ(plan_of(t_).steps[0].commit_sha, step.short_sha);
}

// In fail mode the sync commit for starting S2 still succeeds, but done is refused. The details
// join the hook's stdout and stderr without the stdout's trailing spaces. plan.md stays unchanged,
// a GitCommitFailed entry is journalled, and the published plan still shows S2 in progress.
TEST_F(PlanCommits, HooksThatFailKeepThePlanAsItWas) {
  mode("fail");
  put(t_.root() / "src/load.py", "load()\n");
  ASSERT_FALSE(t_.call("plan", update_input("S2", "in_progress")).is_error);
  const std::string before = slurp(t_.session()->plan_store->path());
  (void)t_.drain_live();
  const auto out = t_.call("plan", done("S2"));
  EXPECT_EQ(out.content,
            tool_error("git-commit-failed",
                       "git Step commit failed: pre-commit hooks rejected the change; step `S2` remains in_progress. "
                       "See git_commit_failed entry, fix the issue, then retry the same plan transition. Details: "
                       "lint failed\nE1 bad"));
  EXPECT_EQ(out.key, "plan::update::S2::done");
  EXPECT_EQ(slurp(t_.session()->plan_store->path()), before);
  const auto failed = t_.entries_of<fs::kind::GitCommitFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (fs::kind::GitCommitFailed{fs::CommitKind::Step, "S2", "pre-commit hooks rejected the change",
                                                  "lint failed\nE1 bad"}));
  bool published = false;
  for (auto& e : t_.drain_live()) {
    if (auto* u = std::get_if<core::live::PlanUpdated>(&e)) published = u->plan.steps[1].status == plans::StepStatus::InProgress;
  }
  EXPECT_TRUE(published);
}

// In modify-once mode the first run edits a file and fails and the retry passes, so there are two
// runs and the commit includes the hook's edit. In modify-always mode there are also exactly two
// runs before the update fails. S2 was never started, so both the step and the message stay at
// approved.
TEST_F(PlanCommits, HooksThatModifyGetOneMoreRun) {
  mode("modify-once");
  put(t_.root() / "src/load.py", "load()\n");
  EXPECT_FALSE(t_.call("plan", done("S1")).is_error);
  EXPECT_EQ(hook_runs(), 2);
  const auto step = last_commit(fs::CommitKind::Step);
  EXPECT_EQ(step.files, (std::vector<std::string>{"src/fixed.txt", "src/load.py"}));

  // mode resets the count, so the 2 below counts only this call.
  mode("modify-always");
  put(t_.root() / "src/more.py", "more()\n");
  const auto out = t_.call("plan", done("S2"));
  EXPECT_EQ(hook_runs(), 2);
  EXPECT_NE(out.content.find("pre-commit hooks rejected the change; step `S2` remains approved."), std::string::npos)
      << out.content;
  EXPECT_NE(out.content.find("Details: files were modified by this hook"), std::string::npos);
  EXPECT_EQ(plan_of(t_).steps[1].status, plans::StepStatus::Approved);
}

// A second session on the fixture's root with git off makes no commits and runs no hook, leaving
// the tree dirty.
TEST_F(PlanCommits, NoCommitsWithoutGitIntegration) {
  ToolSessionOptions off;
  off.git_integration = false;
  ToolSession t(off, t_.root());
  ASSERT_FALSE(t.call("plan", create_input("g", {"S1"})).is_error);
  put(t.root() / "src/a.py", "x\n");
  EXPECT_EQ(t.call("plan", update_input("S1", "in_progress")).content, R"(<plan_updated step="S1" to="in_progress"/>)");
  EXPECT_EQ(t.call("plan", done("S1")).content.find("git_commit"), std::string::npos);
  EXPECT_TRUE(t.entries_of<fs::kind::GitCommit>().empty());
  EXPECT_EQ(hook_runs(), 0);
  EXPECT_TRUE(*git::GitRepo(t.root()).is_dirty());
}

// S1 goes straight from approved to done. The step commit is made first, then saving the plan
// fails as stale: the reply says plan-stale, an Error entry names the committed sha, and no
// PlanUpdated entry is journalled.
TEST_F(PlanCommits, ACommitWhosePlanCouldNotBeSavedIsJournalled) {
  put(t_.root() / "src/load.py", "load()\n");
  // plan.md changed behind the store after it was last read.
  std::this_thread::sleep_for(20ms);
  const auto path = t_.session()->plan_store->path();
  put(path, slurp(path) + "\n");
  const auto out = t_.call("plan", done("S1"));
  EXPECT_EQ(out.content, tool_error("plan-stale", "plan.md was modified externally; re-read the plan in the next turn"));
  const auto step = last_commit(fs::CommitKind::Step);
  const auto errors = t_.entries_of<fs::kind::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "plan update of step S1 committed " + step.short_sha +
                                   " but the plan was not saved: file was modified externally; re-read before writing");
  EXPECT_TRUE(t_.entries_of<fs::kind::PlanUpdated>().empty());
}

// Each part loses its trailing newlines, and the parts are joined with one newline only when both
// are non-empty as given. So ("x\n\n", "y\n") gives "x\ny", and ("x", "\n") gives "x\n".
TEST(PlanCommitParts, HookOutputAndCommitElements) {
  EXPECT_EQ(join_hook_output("x\n\n", "y\n"), "x\ny");
  EXPECT_EQ(join_hook_output("", "y"), "y");
  EXPECT_EQ(join_hook_output("x", "\n"), "x\n");
  EXPECT_EQ(join_hook_output("", ""), "");
  // The subject is the message's first line, with the carriage return dropped and XML-escaped. The
  // files are joined with ", " and escaped, and only the short sha appears.
  fs::commit_outcome::Committed c{"0123456789abcdef", "0123456", "feat(S1): a <b>\r\n\nbody", {"a", "b", "c&d"}};
  EXPECT_EQ(render_commit_outcome_xml(fs::CommitKind::Step, c),
            R"(<git_commit kind="step" outcome="committed" sha="0123456" subject="feat(S1): a &lt;b&gt;"><files>a, b, c&amp;d</files></git_commit>)");
  c.files.clear();
  c.message = "";
  // With no files the element is self-closing, and an empty message gives an empty subject.
  EXPECT_EQ(render_commit_outcome_xml(fs::CommitKind::Sync, c),
            R"(<git_commit kind="sync" outcome="committed" sha="0123456" subject=""/>)");
  // A clean outcome carries no sha, subject or files.
  EXPECT_EQ(render_commit_outcome_xml(fs::CommitKind::Sync, fs::commit_outcome::Clean{}),
            R"(<git_commit kind="sync" outcome="clean"/>)");
}

}  // namespace
}  // namespace moxel::agent::plan_tool
