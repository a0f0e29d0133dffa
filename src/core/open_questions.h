#pragma once
// The permission questions still open, and the plan text of the ones that
// ask to approve a plan.
//
// The prompter joins a waiting tool to the answer; this remembers what was
// asked, so that a client that subscribes later is asked again, and holds a
// plan's text while the user may still edit it. The tool that asks holds
// the plan and takes it back once answered; `edit_plan` replaces it
// meanwhile, and the questions listed show it as it stands.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/live_event.h"

namespace moxel::core {

class OpenQuestions {
 public:
  OpenQuestions() = default;
  OpenQuestions(const OpenQuestions&) = delete;
  OpenQuestions& operator=(const OpenQuestions&) = delete;

  // ---- Questions ----------------------------------------------------------

  // Remembers a question (replacing one with the same id).
  void open(live::PermissionPending question);
  // The question is answered (or its waiter gone): it is no longer listed.
  void close(const std::string& request_id);
  // The open questions in request-id order, each with its plan's text as it
  // stands now.
  std::vector<live::PermissionPending> list() const;

  // ---- Plans waiting for approval -----------------------------------------

  // Holds a plan's Markdown under its question's id.
  void hold_plan(const std::string& request_id, std::string markdown);
  // The plan's text as it stands; none when it is not held.
  std::optional<std::string> held_plan(const std::string& request_id) const;
  // Takes the plan's text out; none when it is not held.
  std::optional<std::string> take_plan(const std::string& request_id);
  // Replaces a held plan's text; false, changing nothing, when none is held.
  bool edit_plan(const std::string& request_id, std::string markdown);

 private:
  mutable std::mutex mutex_;  // guards questions_ and pending_plans; held for one copy or change
  std::map<std::string, live::PermissionPending> questions_;
  std::map<std::string, std::string> pending_plans;  // request id -> plan Markdown
};

}  // namespace moxel::core
