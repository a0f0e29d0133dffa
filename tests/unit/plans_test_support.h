#pragma once
// Builders shared by the plan document tests.

#include <string>

#include "plans/types.h"

namespace moxel::plans::testing {

inline PlanStep make_step(std::string id, StepStatus status, std::string question = "q", std::string method = "m") {
  PlanStep s;
  s.id = std::move(id);
  s.status = status;
  s.question = std::move(question);
  s.method = std::move(method);
  return s;
}

}  // namespace moxel::plans::testing
