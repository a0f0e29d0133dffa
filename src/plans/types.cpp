/*
 * Maps step statuses to and from their text and finds steps by id.
 */
#include "plans/types.h"

#include "util/text.h"
#include "util/utf8.h"

namespace moxel::plans {

namespace {
// Indexed by enum value, so position i holds the text of StepStatus i.
constexpr const auto& kStatusNames = codec::EnumTraits<StepStatus>::kTexts;
}  // namespace

std::string_view step_status_name(StepStatus status) { return codec::to_text(status); }

std::optional<StepStatus> step_status_from_lenient(std::string_view text) {
  // Trimmed and lower-cased, with "in-progress" accepted as well, so " In-Progress " parses as
  // InProgress.
  const std::string word = text::ascii_lower(utf8::trim(text));
  if (word == "in-progress") return StepStatus::InProgress;
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (word == kStatusNames[i]) return static_cast<StepStatus>(i);
  }
  return std::nullopt;
}

// Both lookups scan in order and return the first step with that id, or nullptr when no step has
// it.
PlanStep* Plan::step_mut(std::string_view id) {
  for (auto& s : steps) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const PlanStep* Plan::step(std::string_view id) const {
  for (const auto& s : steps) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace moxel::plans
