/*
 * Tests parse::parse, which reads a Markdown plan into a Plan together with a list of
 * PlanWarnings, reporting problems as warnings instead of failing. Each Case gives the text, the
 * expected plan and the exact warnings in order, and check compares both. The tables cover the
 * header, Status keys, step headings with em dash or hyphen separators and lenient statuses, and
 * step fields and their checks. They also cover NUL bytes, warning order across sections and CRLF
 * line ends.
 */
#include <gtest/gtest.h>

#include "plans/parse.h"
#include "plans_test_support.h"

namespace moxel::plans {

// Lets gtest print warnings as {scope, message}; it sits in the type's namespace for
// argument-dependent lookup.
void PrintTo(const PlanWarning& w, std::ostream* os) { *os << "{" << w.scope << ", " << w.message << "}"; }

namespace {

using W = std::vector<PlanWarning>;

using testing::make_step;

// Builds the plan most cases expect, with all other fields at their defaults.
Plan with_goal(std::string goal, std::vector<PlanStep> steps = {}) {
  Plan p;
  p.goal = std::move(goal);
  p.steps = std::move(steps);
  return p;
}

// A document with a goal and the given Steps body.
std::string steps_doc(std::string_view body) {
  return "# Plan\n\n## Status\n- Goal: g\n\n## Steps\n" + std::string(body);
}

struct Case {
  const char* name;
  std::string text;
  Plan plan;
  W warnings;
};

// Both the plan and the full warning list must match, with warnings in order.
void check(const Case& c) {
  const auto parsed = parse::parse(c.text);
  EXPECT_EQ(parsed.plan, c.plan) << c.name;
  EXPECT_EQ(parsed.warnings, c.warnings) << c.name;
}

TEST(PlanParse, SectionsAndStatus) {
  Plan finished_plan = with_goal("g");
  finished_plan.finished = true;
  finished_plan.finish_summary = "all questions answered";
  Plan finished_no = with_goal("g");
  finished_no.finished = true;
  finished_no.finish_summary = "no";
  Plan times = with_goal("g");
  times.created_at = "2025-03-04T09:12:44Z";
  times.approved_at = "auto (L3)";

  // Keys are case-insensitive and may be bold, but a key ends at its first colon, so the value of
  // **Goal:** keeps the closing stars. Any non-empty Finished value sets finished, even no, with
  // the text after an em dash as the summary. For repeated keys and repeated Status sections, the
  // later one wins.
  const Case cases[] = {
      {"empty text",
       "",
       Plan{},
       {{"header", "no top-level `# Plan` heading found"},
        {"status", "missing `## Status` section; goal and timestamps unset"},
        {"steps", "missing `## Steps` section; plan has no steps"}}},
      {"goal and empty steps", "# Plan\n\n## Status\n- Goal: x\n\n## Steps\n", with_goal("x"), {}},
      {"bold key", "# Plan\n## Status\n- **Goal**: Ship it\n## Steps\n", with_goal("Ship it"), {}},
      {"upper-case key", "# Plan\n## Status\n- GOAL: Ship it\n## Steps\n", with_goal("Ship it"), {}},
      {"colon inside bold", "# Plan\n## Status\n- **Goal:** Ship it\n## Steps\n", with_goal("** Ship it"), {}},
      {"finished with summary", "# Plan\n## Status\n- Goal: g\n- Finished: done \u2014 all questions answered\n## Steps\n",
       finished_plan, {}},
      {"finished no", "# Plan\n## Status\n- Goal: g\n- Finished: no\n## Steps\n", finished_no, {}},
      {"finished with nothing", "# Plan\n## Status\n- Goal: g\n- Finished:\n## Steps\n", with_goal("g"), {}},
      {"times, derived lines ignored, later key wins",
       "# Plan\n## Status\n- Goal: old\n- Created: 2025-03-04T09:12:44Z\n- Approved: auto (L3)\n"
       "- Active step: x\n- Progress: 9 done\n- Goal: g\nno bullet: here\n- no colon\n## Steps\n",
       times,
       {}},
      {"unknown key, missing goal",
       "# Plan\n## Status\n- Owner: Ana\n## Steps\n",
       Plan{},
       {{"status", "ignored unknown status key: owner"}, {"status", "missing `Goal:` line"}}},
      {"status title is case-sensitive",
       "# Plan\n## status\n- Goal: g\n## Steps\n",
       Plan{},
       {{"status", "missing `## Status` section; goal and timestamps unset"}}},
      {"the later of two Status sections",
       "# Plan\n## Status\n- Goal: a\n## Steps\n## Status\n- Created: c\n",
       [] {
         // Only the second Status section counts, so its Created stays while the goal from the
         // first is lost.
         Plan p;
         p.created_at = "c";
         return p;
       }(),
       {{"status", "missing `Goal:` line"}}},
      {"a second top-level line is body text",
       "intro\n# Plan\n## Status\n# Steps\n- Goal: g\n## Steps\n",
       with_goal("g"),
       {}},
      {"#Plan is not a heading",
       "#Plan\n",
       Plan{},
       {{"header", "no top-level `# Plan` heading found"},
        {"status", "missing `## Status` section; goal and timestamps unset"},
        {"steps", "missing `## Steps` section; plan has no steps"}}},
      {"a level-two Plan heading counts", "## Plan\n## Status\n- Goal: g\n## Steps\n", with_goal("g"), {}},
      {"level-one headings open sections while no Plan section is closed",
       "# Status\n- Goal: g\n# Steps\n",
       with_goal("g"),
       {{"header", "no top-level `# Plan` heading found"}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(PlanParse, StepHeadings) {
  // An em dash separator takes precedence over a hyphen, so the id a - b stays whole. A missing or
  // unknown status becomes planned with a warning, and In-Progress is read leniently.
  const Case cases[] = {
      {"hyphen separator", steps_doc("### S1 - done\n**Question:** q\n**Method:** m\n**Result:** r\n"),
       with_goal("g", {[] {
                   auto s = make_step("S1", StepStatus::Done);
                   s.result = "r";
                   return s;
                 }()}),
       {}},
      {"no status",
       steps_doc("### S1\n**Question:** q\n**Method:** m\n"),
       with_goal("g", {make_step("S1", StepStatus::Planned)}),
       {{"step:S1", "missing status after step id; defaulted to `planned`"}}},
      {"lenient status", steps_doc("### S1 \u2014 In-Progress\n**Question:** q\n**Method:** m\n"),
       with_goal("g", {make_step("S1", StepStatus::InProgress)}),
       {}},
      {"unknown status",
       steps_doc("### S1 \u2014 complete\n**Question:** q\n**Method:** m\n"),
       with_goal("g", {make_step("S1", StepStatus::Planned)}),
       {{"step:S1", "unknown status `complete`; coerced to `planned`"}}},
      {"em dash wins over hyphen", steps_doc("### a - b \u2014 approved\n**Question:** q\n**Method:** m\n"),
       with_goal("g", {make_step("a - b", StepStatus::Approved)}),
       {}},
      {"lines before the first heading are ignored", steps_doc("**Question:** stray\n\n### a \u2014 planned\n**Question:** q\n**Method:** m\n"),
       with_goal("g", {make_step("a", StepStatus::Planned)}),
       {}},
  };
  for (const auto& c : cases) check(c);
}

// A NUL byte before a step heading used to hide the heading, and the step
// went without a word; it is removed, with a warning naming its line.
TEST(PlanParse, NulBytesAreRemovedWithAWarning) {
  using namespace std::string_literals;
  // Each line that held NUL bytes gets its own warning, numbered from the start of the whole
  // document.
  const Case cases[] = {
      {"before a heading",
       steps_doc("### a \u2014 planned\n**Question:** q\n**Method:** m\n\0### b \u2014 planned\n"
                 "**Question:** q\n**Method:** m\n"s),
       with_goal("g", {make_step("a", StepStatus::Planned), make_step("b", StepStatus::Planned)}),
       {{"document", "removed NUL bytes from line 10"}}},
      {"inside a heading and a field",
       steps_doc("##\0# a \u2014 planned\n**Question:** q\0\0\n**Method:** m\n"s),
       with_goal("g", {make_step("a", StepStatus::Planned)}),
       {{"document", "removed NUL bytes from line 7"}, {"document", "removed NUL bytes from line 8"}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(PlanParse, StepFields) {
  // Builds the expected plan from make_step's step plus the given change.
  auto step = [](StepStatus status, auto change) {
    auto s = make_step("S1", status);
    change(s);
    return with_goal("g", {s});
  };
  const auto none = [](PlanStep&) {};
  // A lone em dash counts as empty for Result, Reason, Refs and Question. Continuation lines join
  // with newlines, keeping leading spaces but dropping blank lines and trailing spaces. Refs split
  // on any run of blanks or commas, so a,b  c,,d gives four refs.
  const Case cases[] = {
      {"done without result",
       steps_doc("### S1 \u2014 done\n**Question:** q\n**Method:** m\n"),
       step(StepStatus::Done, none),
       {{"step:S1", "status is `done` but **Result:** is empty"}}},
      {"done with dash result",
       steps_doc("### S1 \u2014 done\n**Question:** q\n**Method:** m\n**Result:** \u2014\n"),
       step(StepStatus::Done, none),
       {{"step:S1", "status is `done` but **Result:** is empty"}}},
      {"done with result", steps_doc("### S1 \u2014 done\n**Question:** q\n**Method:** m\n**Result:** 42 rows\n"),
       step(StepStatus::Done, [](auto& s) { s.result = "42 rows"; }),
       {}},
      {"abandoned with dash reason",
       steps_doc("### S1 \u2014 abandoned\n**Question:** q\n**Method:** m\n**Reason:** \u2014\n"),
       step(StepStatus::Abandoned, none),
       {{"step:S1", "status is `abandoned` but no reason recorded"}}},
      {"continuation lines",
       steps_doc("### S1 \u2014 planned\n**Question:** first line\n  second line\n\nthird line   \n**Method:** m\n"),
       step(StepStatus::Planned, [](auto& s) { s.question = "first line\n  second line\nthird line"; }),
       {}},
      {"unknown field, case-insensitive names",
       steps_doc("### S1 \u2014 planned\n**Notes:** anything\n**QUESTION:** q\n**Method:** m\n"),
       step(StepStatus::Planned, none),
       {{"step:S1", "ignored unknown field `notes`"}}},
      {"refs split at blanks and commas",
       steps_doc("### S1 \u2014 planned\n**Question:** q\n**Method:** m\n**Refs:** a,b  c,,d\n"),
       step(StepStatus::Planned, [](auto& s) { s.refs = {"a", "b", "c", "d"}; }),
       {}},
      {"dash refs, commit ids, later field wins",
       steps_doc("### S1 \u2014 planned\n**Question:** x\n**Question:** q\n**Method:** m\n**Refs:** \u2014\n"
                 "**Commit:** c1\n**Sync:** s1\n"),
       step(StepStatus::Planned,
            [](auto& s) {
              s.commit_sha = "c1";
              s.sync_commit_sha = "s1";
            }),
       {}},
      {"missing question and method in order",
       steps_doc("### S1 \u2014 abandoned\n**Question:** \u2014\n"),
       step(StepStatus::Abandoned,
            [](auto& s) {
              s.question.clear();
              s.method.clear();
            }),
       {{"step:S1", "missing **Question:** field"},
        {"step:S1", "missing **Method:** field"},
        {"step:S1", "status is `abandoned` but no reason recorded"}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(PlanParse, WarningOrderAcrossSections) {
  // Header, status keys, missing goal, then step by step: heading, fields, checks.
  const Case c{"order",
               "## Status\n- Owner: x\n## Steps\n### a \u2014 nope\n**Foo:** 1\n### b\n**Question:** q\n**Method:** m\n",
               with_goal("", {make_step("a", StepStatus::Planned, "", ""), make_step("b", StepStatus::Planned)}),
               {{"header", "no top-level `# Plan` heading found"},
                {"status", "ignored unknown status key: owner"},
                {"status", "missing `Goal:` line"},
                {"step:a", "unknown status `nope`; coerced to `planned`"},
                {"step:a", "ignored unknown field `foo`"},
                {"step:a", "missing **Question:** field"},
                {"step:a", "missing **Method:** field"},
                {"step:b", "missing status after step id; defaulted to `planned`"}}};
  // Step a's heading warning comes before its field warnings, and its missing-field checks follow
  // its unknown field; step b, with both fields given, warns only about its status.
  check(c);
}

TEST(PlanParse, CrlfReadsLikeLf) {
  const std::string lf = steps_doc("### S1 \u2014 done\n**Question:** q\n  more\n**Method:** m\n**Result:** r\n");
  std::string crlf;
  // Rebuilds the same text with every LF turned into CRLF.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const auto a = parse::parse(lf), b = parse::parse(crlf);
  EXPECT_EQ(b.plan, a.plan);
  EXPECT_EQ(b.warnings, a.warnings);
  // The continuation line keeps its two leading spaces and carries no trailing carriage return.
  EXPECT_EQ(b.plan.steps.at(0).question, "q\n  more");
}

}  // namespace
}  // namespace moxel::plans
