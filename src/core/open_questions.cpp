/*
 * Keeps open permission questions and held plan texts in two maps keyed by request id, under one
 * mutex that each method holds for its single lookup, copy or change. The maps are independent:
 * closing a question leaves its plan held until take_plan removes it.
 */
#include "core/open_questions.h"

namespace moxel::core {

void OpenQuestions::open(live::PermissionPending question) {
  std::lock_guard lock(mutex_);
  // The id is copied out first, because the question itself is moved into the map in the same
  // call.
  auto id = question.request_id;
  questions_.insert_or_assign(std::move(id), std::move(question));
}

void OpenQuestions::close(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  questions_.erase(request_id);
}

std::vector<live::PermissionPending> OpenQuestions::list() const {
  std::lock_guard lock(mutex_);
  std::vector<live::PermissionPending> open;
  open.reserve(questions_.size());
  for (const auto& [id, q] : questions_) {
    open.push_back(q);
    // A plan edited while its question was open is shown as edited.
    if (auto it = pending_plans.find(id); it != pending_plans.end()) open.back().plan_markdown = it->second;
  }
  return open;
}

void OpenQuestions::hold_plan(const std::string& request_id, std::string markdown) {
  std::lock_guard lock(mutex_);
  // Holding again under the same id replaces the earlier text, unlike edit_plan, which only
  // changes a text already held.
  pending_plans.insert_or_assign(request_id, std::move(markdown));
}

std::optional<std::string> OpenQuestions::held_plan(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto it = pending_plans.find(request_id);
  if (it == pending_plans.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> OpenQuestions::take_plan(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto it = pending_plans.find(request_id);
  if (it == pending_plans.end()) return std::nullopt;
  std::string text = std::move(it->second);
  pending_plans.erase(it);
  return text;
}

bool OpenQuestions::edit_plan(const std::string& request_id, std::string markdown) {
  std::lock_guard lock(mutex_);
  auto it = pending_plans.find(request_id);
  if (it == pending_plans.end()) return false;
  it->second = std::move(markdown);
  return true;
}

}  // namespace moxel::core
