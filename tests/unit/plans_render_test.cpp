#include <gtest/gtest.h>

#include "plans/render.h"
#include "plans_test_support.h"

namespace moxel::plans {
namespace {

using testing::make_step;

// The step lines of a one-step plan, after the "## Steps" heading.
std::string step_text(const PlanStep& step) {
  Plan plan;
  plan.goal = "g";
  plan.steps = {step};
  const std::string text = render::render(plan);
  const auto at = text.find("\n## Steps\n\n");
  return text.substr(at + 11);
}

TEST(PlanRender, WorkedExample) {
  Plan plan;
  plan.goal = "Find why March sales dropped";
  plan.created_at = "2025-03-04T09:12:44Z";
  plan.approved_at = "2025-03-04T09:13:02Z";

  PlanStep load = make_step("load", StepStatus::Done, "Do the March files load cleanly?",
                            "Read data/sales_03.csv and count rows per store");
  load.result = "All 41 stores present; 3 rows have no date";
  load.refs = {"01JNKZ8W3Q5T7V9X1B3D5F7H9K", "01JNKZARC2E4G6J8M0P2R4T6V8"};
  load.sync_commit_sha = "9ab33d1";
  load.commit_sha = "4e1f0c2";

  PlanStep compare = make_step("compare", StepStatus::InProgress, "Which stores fell most against February?",
                               "Group by store and compare totals");
  compare.risks = "Store ids changed in February";
  compare.sync_commit_sha = "c07d5e8";

  PlanStep plot = make_step("plot", StepStatus::Approved, "Does a chart show the drop?", "Plot daily totals");

  PlanStep survey = make_step("survey", StepStatus::Abandoned, "Did the customer survey mention prices?",
                              "Read the survey export");
  survey.reason = "The export is not available";
  plan.steps = {load, compare, plot, survey};

  const std::string expected =
      "# Plan\n"
      "\n"
      "## Status\n"
      "- Goal: Find why March sales dropped\n"
      "- Created: 2025-03-04T09:12:44Z\n"
      "- Approved: 2025-03-04T09:13:02Z\n"
      "- Active step: compare\n"
      "- Progress: 1 done \u00b7 1 in_progress \u00b7 1 planned \u00b7 1 abandoned\n"
      "\n"
      "## Steps\n"
      "\n"
      "### load \u2014 done\n"
      "**Question:** Do the March files load cleanly?\n"
      "**Method:** Read data/sales_03.csv and count rows per store\n"
      "**Risks:** \u2014\n"
      "**Result:** All 41 stores present; 3 rows have no date\n"
      "**Refs:** 01JNKZ8W3Q5T7V9X1B3D5F7H9K, 01JNKZARC2E4G6J8M0P2R4T6V8\n"
      "**Sync:** 9ab33d1\n"
      "**Commit:** 4e1f0c2\n"
      "\n"
      "### compare \u2014 in_progress\n"
      "**Question:** Which stores fell most against February?\n"
      "**Method:** Group by store and compare totals\n"
      "**Risks:** Store ids changed in February\n"
      "**Sync:** c07d5e8\n"
      "\n"
      "### plot \u2014 approved\n"
      "**Question:** Does a chart show the drop?\n"
      "**Method:** Plot daily totals\n"
      "**Risks:** \u2014\n"
      "\n"
      "### survey \u2014 abandoned\n"
      "**Question:** Did the customer survey mention prices?\n"
      "**Method:** Read the survey export\n"
      "**Risks:** \u2014\n"
      "**Reason:** The export is not available\n";
  EXPECT_EQ(render::render(plan), expected);

  plan.finished = true;
  plan.finish_summary = "Prices rose in two regions";
  const std::string finished = render::render(plan);
  EXPECT_NE(finished.find("- Approved: 2025-03-04T09:13:02Z\n- Finished: Prices rose in two regions\n"
                          "- Active step: compare\n"),
            std::string::npos);
}

TEST(PlanRender, EmptyPlan) {
  EXPECT_EQ(render::render(Plan{}),
            "# Plan\n\n## Status\n- Goal: \u2014\n- Active step: none\n"
            "- Progress: 0 done \u00b7 0 in_progress \u00b7 0 planned \u00b7 0 abandoned\n\n## Steps\n\n");
}

TEST(PlanRender, StatusLines) {
  Plan plan;
  plan.goal = "   ";
  EXPECT_NE(render::render(plan).find("- Goal:    \n"), std::string::npos) << "blank goal is written unchanged";

  plan.finished = true;
  EXPECT_NE(render::render(plan).find("- Finished: \u2014\n"), std::string::npos);
  plan.finished = false;
  plan.finish_summary = "s";
  EXPECT_EQ(render::render(plan).find("- Finished:"), std::string::npos);

  plan.steps = {make_step("a", StepStatus::Approved), make_step("", StepStatus::InProgress),
                make_step("c", StepStatus::InProgress), make_step("d", StepStatus::Approved)};
  const std::string text = render::render(plan);
  EXPECT_NE(text.find("- Active step: \n"), std::string::npos) << "the first in-progress step, even with an empty id";
  EXPECT_NE(text.find("- Progress: 0 done \u00b7 2 in_progress \u00b7 2 planned \u00b7 0 abandoned\n"),
            std::string::npos);
}

TEST(PlanRender, StepFieldLines) {
  struct Case {
    const char* name;
    PlanStep step;
    std::string expected;
  };
  auto with = [](PlanStep s, auto change) {
    change(s);
    return s;
  };
  const std::string qmr = "**Question:** q\n**Method:** m\n**Risks:** \u2014\n";
  const Case cases[] = {
      {"done forces Result and Refs", make_step("s", StepStatus::Done),
       "### s \u2014 done\n" + qmr + "**Result:** \u2014\n**Refs:** \u2014\n"},
      {"planned with nothing optional", make_step("s", StepStatus::Planned), "### s \u2014 planned\n" + qmr},
      {"planned with a blank result", with(make_step("s", StepStatus::Planned), [](auto& s) { s.result = "  "; }),
       "### s \u2014 planned\n" + qmr + "**Result:** \u2014\n"},
      {"in progress with a reason", with(make_step("s", StepStatus::InProgress), [](auto& s) { s.reason = "r"; }),
       "### s \u2014 in_progress\n" + qmr + "**Reason:** r\n"},
      {"abandoned without reason", make_step("s", StepStatus::Abandoned),
       "### s \u2014 abandoned\n" + qmr + "**Reason:** \u2014\n"},
      {"abandoned with blank reason", with(make_step("s", StepStatus::Abandoned), [](auto& s) { s.reason = " \t"; }),
       "### s \u2014 abandoned\n" + qmr + "**Reason:** \u2014\n"},
      {"blank question, untrimmed method", make_step("s", StepStatus::Planned, "  ", "  two\nlines"),
       "### s \u2014 planned\n**Question:** \u2014\n**Method:**   two\nlines\n**Risks:** \u2014\n"},
      {"refs joined, sync before commit", with(make_step("s", StepStatus::Planned),
                                                [](auto& s) {
                                                  s.refs = {"a", "b c"};
                                                  s.commit_sha = "c1";
                                                  s.sync_commit_sha = "s1";
                                                }),
       "### s \u2014 planned\n" + qmr + "**Refs:** a, b c\n**Sync:** s1\n**Commit:** c1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_text(c.step), c.expected) << c.name;
}

}  // namespace
}  // namespace moxel::plans
