#pragma once
// The permission gate: what an agent tool asks before it acts.
//
// The answer comes from three sources in a fixed order: grants already given
// (the permission store) allow, whatever else the call says; a call that
// asks for approval is asked; otherwise a fixed table of tool names under
// the session's autonomy level decides, and a name outside it is refused.
// `check` never fails and never waits for more than one short lock at a time.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "config/config.h"
#include "permissions/store.h"

namespace moxel::permissions {

// The session's autonomy level, shared by the gate (which reads it at every
// check) and the dispatcher's set_autonomy (which writes it).
class AutonomyCell {
 public:
  explicit AutonomyCell(config::AutonomyLevel initial) : level_(initial) {}

  config::AutonomyLevel get() const {
    std::shared_lock lock(mutex_);
    return level_;
  }
  void set(config::AutonomyLevel level) {
    std::unique_lock lock(mutex_);
    level_ = level;
  }

 private:
  mutable std::shared_mutex mutex_;  // guards level_
  config::AutonomyLevel level_;
};

// The question a tool puts to the gate. The gate reads tool, scope and
// require_approval; the rest travels with the question to the user.
struct GateRequest {
  std::string tool;   // a tool name (file_delete) or operation name (plan.create)
  std::string scope;  // the object of the action as the tool words it
  std::optional<std::string> rationale;
  std::optional<std::string> plan_markdown;
  bool require_approval = false;
  bool plan = false;  // the question is a plan approval
};

struct GateDecision {
  enum class Kind { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  std::string reason;  // for Deny: "unknown tool: {}"

  static GateDecision allow() { return {Kind::Allow, {}}; }
  static GateDecision ask() { return {Kind::Ask, {}}; }
  static GateDecision deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

class Gate {
 public:
  Gate(std::shared_ptr<PermissionStore> store, std::shared_ptr<AutonomyCell> autonomy)
      : store_(std::move(store)), autonomy_(std::move(autonomy)) {}

  GateDecision check(const GateRequest& request) const;

  const std::shared_ptr<PermissionStore>& store() const { return store_; }
  const std::shared_ptr<AutonomyCell>& autonomy() const { return autonomy_; }

 private:
  std::shared_ptr<PermissionStore> store_;
  std::shared_ptr<AutonomyCell> autonomy_;
};

}  // namespace moxel::permissions
