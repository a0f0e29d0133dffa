#pragma once
// The message of the commit made when a plan step is done, in the
// conventional-commit form "type(step id): subject", then the step's result
// as body. The type comes from keywords in the step's question and method.

#include <string>
#include <string_view>

#include "plans/types.h"

namespace moxel::git::commit_msg {

std::string step_message_of(std::string_view id, std::string_view question, std::string_view method,
                         std::string_view result);

// From the step's id, question, method and result.
std::string step_message(const plans::PlanStep& step);

// Unicode lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string to_lower(std::string_view text);

}  // namespace moxel::git::commit_msg
