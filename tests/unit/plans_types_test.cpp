#include <gtest/gtest.h>

#include "plans/types.h"

namespace moxel::plans {
namespace {

TEST(StepStatus, FromLenient) {
  struct Case {
    std::string text;
    std::optional<StepStatus> status;
  } cases[] = {
      {" In-Progress ", StepStatus::InProgress},
      {"IN_PROGRESS", StepStatus::InProgress},
      {"in-progress", StepStatus::InProgress},
      {"Done", StepStatus::Done},
      {"\u00a0planned\t", StepStatus::Planned},
      {"APPROVED", StepStatus::Approved},
      {"abandoned", StepStatus::Abandoned},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"complete", std::nullopt},
      {"in progress", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(step_status_from_lenient(c.text), c.status) << "'" << c.text << "'";
  EXPECT_EQ(step_status_name(StepStatus::InProgress), "in_progress");
}

TEST(Plan, StepLookupIsExactAndFirst) {
  Plan plan;
  plan.steps.resize(2);
  plan.steps[0].id = "a";
  plan.steps[1].id = "a";
  plan.steps[1].question = "second";
  ASSERT_EQ(plan.step_mut("a"), &plan.steps[0]);
  plan.step_mut("a")->result = "changed";
  EXPECT_EQ(plan.steps[0].result, "changed");
  EXPECT_EQ(plan.step_mut("A"), nullptr);
  EXPECT_EQ(plan.step_mut(" a"), nullptr);
  EXPECT_EQ(std::as_const(plan).step("a"), &plan.steps[0]);
}

}  // namespace
}  // namespace moxel::plans
